// The main window and the application's delegate: a header with the current
// trust centre and HIN login, and tabs for the main panel (0), the folder
// browser (1), the settings (2) and the information panel (3). It starts the
// engine at launch and releases it when the application ends. Closing the
// window hides it; the application ends from its menu or its tray icon, when
// the session closes, or on SIGTERM, SIGINT or SIGHUP (QuitSignals): a run
// that goes is then asked to stop and waited for (a small window says so
// meanwhile) before the engine is released.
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

    // Launch: starts the engine behind the window and returns at once. While
    // it starts (the framework may wait minutes for the HIN client), the run
    // buttons and the settings are disabled and the event log says what the
    // engine waits for; once it has started, the header and the panels are
    // filled (the HIN client's values when they arrive). When the engine does
    // not start, an alert says so and the run buttons stay disabled.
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
    // The small window that says, while the end waits for a run, that the
    // application waits for the Trust Center's answer; null when it is not up.
    QWidget* quitWaitWindow() const { return quitWait_; }

public slots:
    void updateHeader();
    // Ends the application (its event loop; terminate follows, as for every
    // end of the event loop: the session closing, a signal).
    void doQuit();
    void showAbout();
    void showConf();
    void showHelp();
    void showVCLog();
    // The application was asked to come to the front (a second launch, the
    // tray icon): shows the main window when it is hidden.
    void reopen();
    // The application ends (once): the window goes (a folder still being
    // typed is not stored), a run that goes is asked to stop and waited for
    // while a small window says so, then the engine is released.
    void terminate();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void bringToFront();
    void engineStarted(bool started);
    void showQuitWait();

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
    QPointer<QWidget> quitWait_;
};
