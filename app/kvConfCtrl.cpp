#include "app/kvConfCtrl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "app/Strings.h"
#include "app/kvEventHandler.h"

namespace {

using Setter = int32_t (*)(__kvInstance*, CFStringRef);

Setter SetterOf(int context) {
    switch (context) {
        case kvConfCtrl::kWorkFolder: return kvSetWorkDirectory;
        case kvConfCtrl::kInvoiceFolder: return kvSetInputDirectory;
        case kvConfCtrl::kAnswerFolder: return kvSetOutputDirectory;
        default: return nullptr;
    }
}

void FillMenu(QComboBox* menu, const QStringList& items, const QString& current) {
    menu->clear();
    menu->addItems(items);
    // The current item is chosen; a current value that the menu does not hold
    // leaves no item chosen (not the first one, which is not in use).
    if (!current.isNull()) menu->setCurrentIndex(menu->findText(current, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

}  // namespace

kvConfCtrl::kvConfCtrl(QWidget* parent) : QWidget(parent) {
    trustCenters_ = new QComboBox(this);
    asasLogins_ = new QComboBox(this);
    basePath_ = new QLineEdit(this);
    invoicePath_ = new QLineEdit(this);
    answerPath_ = new QLineEdit(this);
    zsrSelection_ = new QLineEdit(this);
    archive_ = new QCheckBox(kvapp::Localized("Gesendete Rechnungen archivieren"), this);

    auto* form = new QFormLayout(this);
    form->addRow(kvapp::Localized("TrustCenter"), trustCenters_);
    form->addRow(kvapp::Localized("HIN-Login"), asasLogins_);
    QLineEdit* fields[3] = {basePath_, invoicePath_, answerPath_};
    const char* const labels[3] = {"Arbeitsordner", "Rechnungsordner", "Antwortordner"};
    for (int context = 0; context < 3; ++context) {
        choosers_[context] = new QPushButton(kvapp::Localized("Wählen …"), this);
        auto* row = new QHBoxLayout;
        row->addWidget(fields[context], 1);
        row->addWidget(choosers_[context]);
        form->addRow(kvapp::Localized(labels[context]), row);
    }
    form->addRow(kvapp::Localized("ZSR-Filter für Antworten"), zsrSelection_);
    form->addRow(QString(), archive_);

    // Only what the user does reaches a setter: the menus' activation, the
    // fields' edits and the check box's click, never a change made in code.
    connect(trustCenters_, &QComboBox::activated, this, &kvConfCtrl::changeTC);
    connect(asasLogins_, &QComboBox::activated, this, &kvConfCtrl::changeLogin);
    connect(archive_, &QCheckBox::clicked, this, &kvConfCtrl::changeArchive);
    connect(basePath_, &QLineEdit::textEdited, this, [](const QString& t) { kvapp::kvSetText(kvSetWorkDirectory, t); });
    connect(invoicePath_, &QLineEdit::textEdited, this,
            [](const QString& t) { kvapp::kvSetText(kvSetInputDirectory, t); });
    connect(answerPath_, &QLineEdit::textEdited, this,
            [](const QString& t) { kvapp::kvSetText(kvSetOutputDirectory, t); });
    connect(zsrSelection_, &QLineEdit::textEdited, this,
            [](const QString& t) { kvapp::kvSetText(kvSetZsrDownFilter, t); });
    connect(choosers_[kWorkFolder], &QPushButton::clicked, this, &kvConfCtrl::selectBasePath);
    connect(choosers_[kInvoiceFolder], &QPushButton::clicked, this, &kvConfCtrl::selectInvoicePath);
    connect(choosers_[kAnswerFolder], &QPushButton::clicked, this, &kvConfCtrl::selectAnswerPath);

    connect(&kvNotifications::instance(), &kvNotifications::confUpdated, this, &kvConfCtrl::updateView);
}

void kvConfCtrl::updateView() {
    const QSignalBlocker b1(trustCenters_), b2(asasLogins_), b3(basePath_), b4(invoicePath_), b5(answerPath_),
        b6(zsrSelection_), b7(archive_);
    FillMenu(trustCenters_, kvapp::kvList(kvGetTrustCenters), kvapp::kvText(kvGetTrustCenter));
    invoicePath_->setText(kvapp::kvText(kvGetInputDirectory));
    answerPath_->setText(kvapp::kvText(kvGetOutputDirectory));
    basePath_->setText(kvapp::kvText(kvGetWorkDirectory));
    zsrSelection_->setText(kvapp::kvText(kvGetZsrDownFilter));
    archive_->setChecked(kvGetWithArchive(kvHandle()) != 0);
    FillMenu(asasLogins_, kvapp::kvList(kvGetAsasLogins), kvapp::kvText(kvGetAsasLogin));
}

void kvConfCtrl::changeArchive() { kvSetWithArchive(kvHandle(), archive_->isChecked()); }

void kvConfCtrl::changeLogin() {
    kvapp::kvSetText(kvSetAsasLogin, asasLogins_->currentText());
    emit kvNotifications::instance().updateHeader();
}

void kvConfCtrl::changeTC() {
    kvapp::kvSetText(kvSetTrustCenter, trustCenters_->currentText());
    emit kvNotifications::instance().updateHeader();
    emit kvNotifications::instance().confUpdated();
}

void kvConfCtrl::openPanel(int context) {
    if (panel_) return;
    QWidget* owner = window();
    panel_ = new QFileDialog(owner, kvapp::Localized("Ordner wählen"));
    panel_->setAttribute(Qt::WA_DeleteOnClose);
    panel_->setFileMode(QFileDialog::Directory);
    panel_->setOption(QFileDialog::ShowDirsOnly, true);
    panel_->setOption(QFileDialog::DontUseNativeDialog, true);
    panel_->setWindowModality(Qt::WindowModal);
    connect(panel_, &QFileDialog::finished, this, [this, context](int result) {
        QFileDialog* panel = panel_;
        panel_ = nullptr;
        const QStringList chosen = panel->selectedFiles();
        openPanelDidEnd(result == QDialog::Accepted ? 1 : 0, chosen.isEmpty() ? QString() : chosen.first(), context);
    });
    panel_->open();
}

QLineEdit* kvConfCtrl::FieldOf(int context) const {
    switch (context) {
        case kWorkFolder: return basePath_;
        case kInvoiceFolder: return invoicePath_;
        case kAnswerFolder: return answerPath_;
        default: return nullptr;
    }
}

void kvConfCtrl::openPanelDidEnd(int returnCode, const QString& folder, int context) {
    Setter setter = SetterOf(context);
    if (returnCode != 1 || !setter || folder.isEmpty()) return;
    // A folder the framework refuses as unusable (1002: the work folder may not
    // be the engine's own data folder) is not shown as if it were in use.
    if (kvapp::kvSetText(setter, folder) == 1002) return;
    const QSignalBlocker blocker(FieldOf(context));
    FieldOf(context)->setText(folder);
}
