// The settings panel: trust centre, HIN login, the three folders, the ZSR
// filter of the answer download and the archive switch. Every change the user
// makes goes to the framework through its setters (a typed folder when its
// edit ends, everything else at once); refilling the
// panel from the framework ("confUpdated") calls no setter. The HIN client's
// logins come with "hinInfo" (fetched off the main thread).
//
// A folder typed into its field takes effect when the edit ends (Return, or
// the field losing focus), never on the way: the texts typed before it are
// not stored. The ZSR filter goes at each keystroke.
//
// A value the framework does not take (a folder it refuses, kvRefused; a
// setting the preferences could not store, kvNotStored) is told in the
// panel's notice, a plain text naming the setting, the value and why, and the
// control shows the stored value again: a menu, the check box and a folder at
// once (the folder of before the edit stays in force), the ZSR filter once
// the typing ends.
//
// Main thread only.
#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class kvConfCtrl : public QWidget {
    Q_OBJECT
public:
    // Folder-choice contexts.
    enum Context { kWorkFolder = 0, kInvoiceFolder = 1, kAnswerFolder = 2 };
    // The settings of the panel (the folders as their contexts).
    enum Setting { kWorkSetting = 0, kInvoiceSetting = 1, kAnswerSetting = 2, kZsrSetting, kLoginSetting,
                   kCentreSetting, kArchiveSetting };

    explicit kvConfCtrl(QWidget* parent = nullptr);
    ~kvConfCtrl() override;

    QComboBox* trustCenters() const { return trustCenters_; }
    QComboBox* asasLogins() const { return asasLogins_; }
    QLineEdit* basePath() const { return basePath_; }
    QLineEdit* invoicePath() const { return invoicePath_; }
    QLineEdit* answerPath() const { return answerPath_; }
    QLineEdit* zsrSelection() const { return zsrSelection_; }
    QCheckBox* archive() const { return archive_; }
    // What the panel tells about a value the framework did not take (hidden
    // while there is nothing to tell).
    QLabel* notice() const { return notice_; }
    QPushButton* chooser(Context context) const { return choosers_[context]; }
    // The folder chooser that is open; null when none is.
    QFileDialog* openFolderPanel() const { return panel_; }

public slots:
    void updateView();
    void hinInfoArrived(const QStringList& logins, const QString& version);
    void changeArchive();
    void changeLogin();
    void changeTC();
    void selectBasePath() { openPanel(kWorkFolder); }
    void selectInvoicePath() { openPanel(kInvoiceFolder); }
    void selectAnswerPath() { openPanel(kAnswerFolder); }
    void openPanel(int context);
    void openPanelDidEnd(int returnCode, const QString& folder, int context);
    // The application ends: an edit that is still going is not stored (the
    // fields lose focus as the window goes).
    void dropEdits();

private:
    QLineEdit* FieldOf(int context) const;
    // The ZSR filter's text changed as the user typed.
    void zsrEdited(const QString& text);
    // The edit of a folder's field ended.
    void folderEdited(int context);
    // Whether the framework refused the value or could not store it (result
    // kvRefused or kvNotStored); the user is told then. A value taken ends a
    // notice about its setting.
    bool untaken(int32_t result, Setting setting, const QString& value);
    void tell(const QString& text, int setting);
    void fillLogins();

    QComboBox* trustCenters_;
    QComboBox* asasLogins_;
    QLineEdit* basePath_;
    QLineEdit* invoicePath_;
    QLineEdit* answerPath_;
    QLineEdit* zsrSelection_;
    QCheckBox* archive_;
    QPushButton* choosers_[3];
    QLabel* notice_;
    int noticeSetting_ = -1;  // the setting the notice is about
    QStringList logins_;      // the HIN client's, as last arrived
    bool zsrUntaken_ = false;  // the ZSR filter's last text was not taken
    bool editsDropped_ = false;
    QPointer<QFileDialog> panel_;
};
