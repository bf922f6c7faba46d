// The settings panel: trust centre, HIN login, the three folders, the ZSR
// filter of the answer download and the archive switch. Every change the user
// makes goes to the framework at once through its setters; refilling the
// panel from the framework ("confUpdated") calls no setter. The HIN client's
// logins come with "hinInfo" (fetched off the main thread).
//
// A value the framework does not take (a folder it refuses, kvRefused; a
// setting the preferences could not store, kvNotStored) is told in the
// panel's notice, a plain text naming the setting, the value and why, and the
// control shows the stored value again: a menu, the check box and a chosen
// folder at once, a field the user types in once the typing ends (so that a
// text on its way to a usable folder is not taken from under the keys).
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

private:
    QLineEdit* FieldOf(int context) const;
    // A text typed into field i (the folders, then the ZSR filter) was stored
    // or not.
    void textEdited(int i, const QString& text);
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
    bool untaken_[4] = {};    // the text fields whose last text was not taken
    QPointer<QFileDialog> panel_;
};
