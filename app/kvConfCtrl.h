// The settings panel: trust centre, HIN login, the three folders, the ZSR
// filter of the answer download and the archive switch. Every change the user
// makes goes to the framework at once through its setters; refilling the
// panel from the framework ("confUpdated") calls no setter.
//
// Main thread only.
#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class kvConfCtrl : public QWidget {
    Q_OBJECT
public:
    // Folder-choice contexts.
    enum Context { kWorkFolder = 0, kInvoiceFolder = 1, kAnswerFolder = 2 };

    explicit kvConfCtrl(QWidget* parent = nullptr);

    QComboBox* trustCenters() const { return trustCenters_; }
    QComboBox* asasLogins() const { return asasLogins_; }
    QLineEdit* basePath() const { return basePath_; }
    QLineEdit* invoicePath() const { return invoicePath_; }
    QLineEdit* answerPath() const { return answerPath_; }
    QLineEdit* zsrSelection() const { return zsrSelection_; }
    QCheckBox* archive() const { return archive_; }
    QPushButton* chooser(Context context) const { return choosers_[context]; }
    // The folder chooser that is open; null when none is.
    QFileDialog* openFolderPanel() const { return panel_; }

public slots:
    void updateView();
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

    QComboBox* trustCenters_;
    QComboBox* asasLogins_;
    QLineEdit* basePath_;
    QLineEdit* invoicePath_;
    QLineEdit* answerPath_;
    QLineEdit* zsrSelection_;
    QCheckBox* archive_;
    QPushButton* choosers_[3];
    QPointer<QFileDialog> panel_;
};
