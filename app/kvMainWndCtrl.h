// The main window and the application's delegate: a header with the current
// trust centre and HIN login, and tabs for the main panel (0), the folder
// browser (1), the settings (2) and the information panel (3). It starts the
// engine at launch and releases it when the application ends. Closing the
// window hides it; the application ends from its menu or its tray icon.
//
// Main thread only.
#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

class QLabel;
class QSystemTrayIcon;
class QTabWidget;
class kvConfCtrl;
class kvDetailsCtrl;
class kvInfoCtrl;
class kvMainCtrl;

class kvMainWndCtrl : public QMainWindow {
    Q_OBJECT
public:
    enum Tab { kMainTab = 0, kFoldersTab = 1, kSettingsTab = 2, kInfoTab = 3 };

    kvMainWndCtrl();
    ~kvMainWndCtrl() override;

    // Launch: creates the engine (which may wait while the framework starts
    // the HIN client), then fills the header and the panels. When the engine
    // does not start, an alert says so and the run buttons are disabled.
    void applicationDidFinishLaunching();

    QLabel* tcStr() const { return tcStr_; }
    QLabel* loginStr() const { return loginStr_; }
    QTabWidget* tabs() const { return tabs_; }
    kvMainCtrl* mainPanel() const { return main_; }
    kvDetailsCtrl* folders() const { return details_; }
    kvConfCtrl* settings() const { return conf_; }
    kvInfoCtrl* information() const { return info_; }
    // The alert shown when the engine could not start, or the help sheet;
    // null when it is not open.
    QMessageBox* startAlert() const { return startAlert_; }
    QMessageBox* helpSheet() const { return helpSheet_; }

public slots:
    void updateHeader();
    void doQuit();
    void showAbout();
    void showConf();
    void showHelp();
    void showVCLog();
    // The application was asked to come to the front (a second launch, the
    // tray icon): shows the main window when it is hidden.
    void reopen();
    // The application ends: the engine is released.
    void terminate();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void bringToFront();

    QLabel* tcStr_;
    QLabel* loginStr_;
    QTabWidget* tabs_;
    kvMainCtrl* main_;
    kvDetailsCtrl* details_;
    kvConfCtrl* conf_;
    kvInfoCtrl* info_;
    QSystemTrayIcon* tray_ = nullptr;
    QPointer<QMessageBox> startAlert_;
    QPointer<QMessageBox> helpSheet_;
};
