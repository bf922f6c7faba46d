#include "app/kvConfCtrl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "app/Strings.h"
#include "app/kvEventHandler.h"

namespace {

using Setter = int32_t (*)(__kvInstance*, CFStringRef);
using Getter = CFStringRef (*)(__kvInstance*);

// The text fields in the order of their settings (the folders as their
// contexts, then the ZSR filter).
constexpr int kTextFields = 4;
// The position in this array is also the folder context, the Setting value and the index into
// untaken_ and the labels, so a reordering has to be made in all of them together.
const Setter kTextSetters[kTextFields] = {kvSetWorkDirectory, kvSetInputDirectory, kvSetOutputDirectory,
                                          kvSetZsrDownFilter};
// Has to match kTextSetters entry by entry; otherwise a refused text would be replaced by the
// value of another setting.
const Getter kTextGetters[kTextFields] = {kvGetWorkDirectory, kvGetInputDirectory, kvGetOutputDirectory,
                                          kvGetZsrDownFilter};

// Gives null for a context that is not a folder, which openPanelDidEnd() takes as nothing to do.
// The range check also keeps the ZSR setter, the fourth entry, out of reach of the folder dialog.
Setter SetterOf(int context) {
    return context >= kvConfCtrl::kWorkFolder && context <= kvConfCtrl::kAnswerFolder ? kTextSetters[context]
                                                                                       : nullptr;
}

// The label of each setting, as the panel names it.
const char* const kSettingLabels[] = {"Arbeitsordner", "Rechnungsordner",  "Antwortordner",
                                      "ZSR-Filter für Antworten", "HIN-Login", "TrustCenter",
                                      "Gesendete Rechnungen archivieren"};

// Why a folder is refused; the work folder has fewer rules than the two others.
const char* const kFolderRefusals[] = {
    "Der Arbeitsordner „%@“ wurde nicht übernommen: Er muss als absoluter Pfad angegeben sein und darf nicht "
    "der Datenordner von Kolvan sein.",
    "Der Rechnungsordner „%@“ wurde nicht übernommen: Er muss als absoluter Pfad angegeben sein und darf weder "
    "der Datenordner von Kolvan noch der Arbeitsordner oder ein Ordner darin sein.",
    "Der Antwortordner „%@“ wurde nicht übernommen: Er muss als absoluter Pfad angegeben sein und darf weder "
    "der Datenordner von Kolvan noch der Arbeitsordner oder ein Ordner darin sein.",
};

// The notice about a value the framework did not take; stored is the value
// that stays in effect (none for the check box).
QString UntakenText(int32_t result, kvConfCtrl::Setting setting, const QString& value, const QString& stored) {
    const QString label = kvapp::Localized(kSettingLabels[setting]);
    QString text;
    // The bound on setting protects the index: kFolderRefusals has texts for the three folders
    // only. Refusals of other settings use the general sentence, and a result other than kvRefused
    // is reported as a failure to store.
    if (result == kvRefused && setting <= kvConfCtrl::kAnswerSetting)
        text = kvapp::FillPlaceholders(kvapp::Localized(kFolderRefusals[setting]), {value});
    else if (result == kvRefused)
        text = kvapp::FillPlaceholders(kvapp::Localized("Die Einstellung „%@“ wurde nicht übernommen: „%@“ ist "
                                                        "nicht zulässig."),
                                       {label, value});
    else
        text = kvapp::FillPlaceholders(kvapp::Localized("Die Einstellung „%@“ konnte nicht gespeichert werden: "
                                                        "Die Einstellungen von Kolvan lassen sich nicht schreiben."),
                                       {label});
    // An empty stored value adds no second sentence, since there would be nothing to name between
    // the quotes.
    if (!stored.isEmpty())
        text += u' ' + kvapp::FillPlaceholders(kvapp::Localized("Es gilt weiterhin „%@“."), {stored});
    return text;
}

// Rebuilds the menu from scratch, which changes its current index along the way; the callers block
// its signals meanwhile.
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
    notice_ = new QLabel(this);
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setTextFormat(Qt::PlainText);
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    notice_->setWordWrap(true);
    QPalette palette = notice_->palette();
    palette.setColor(QPalette::WindowText, QColor(0xB0, 0x00, 0x20));
    notice_->setPalette(palette);
    notice_->hide();

    auto* form = new QFormLayout(this);
    form->addRow(kvapp::Localized("TrustCenter"), trustCenters_);
    form->addRow(kvapp::Localized("HIN-Login"), asasLogins_);
    QLineEdit* fields[3] = {basePath_, invoicePath_, answerPath_};
    for (int context = 0; context < 3; ++context) {
        choosers_[context] = new QPushButton(kvapp::Localized("Wählen …"), this);
        auto* row = new QHBoxLayout;
        row->addWidget(fields[context], 1);
        row->addWidget(choosers_[context]);
        form->addRow(kvapp::Localized(kSettingLabels[context]), row);
    }
    form->addRow(kvapp::Localized(kSettingLabels[kZsrSetting]), zsrSelection_);
    form->addRow(QString(), archive_);
    form->addRow(notice_);

    // Only what the user does reaches a setter: the menus' activation, the
    // fields' edits and the check box's click, never a change made in code.
    connect(trustCenters_, &QComboBox::activated, this, &kvConfCtrl::changeTC);
    connect(asasLogins_, &QComboBox::activated, this, &kvConfCtrl::changeLogin);
    connect(archive_, &QCheckBox::clicked, this, &kvConfCtrl::changeArchive);
    // A folder takes effect when its edit ends (Return, or the field losing
    // focus): the texts on the way to it never reach the framework, where a
    // run could take them. The ZSR filter goes at each keystroke.
    for (int context = kWorkFolder; context <= kAnswerFolder; ++context)
        connect(FieldOf(context), &QLineEdit::editingFinished, this, [this, context] { folderEdited(context); });
    connect(zsrSelection_, &QLineEdit::textEdited, this, &kvConfCtrl::zsrEdited);
    // A text not taken gives way to the stored one once the typing ends.
    connect(zsrSelection_, &QLineEdit::editingFinished, this, [this] {
        if (!zsrUntaken_) return;
        zsrUntaken_ = false;
        const QSignalBlocker blocker(zsrSelection_);
        zsrSelection_->setText(kvapp::kvText(kTextGetters[kZsrSetting]));
    });
    connect(choosers_[kWorkFolder], &QPushButton::clicked, this, &kvConfCtrl::selectBasePath);
    connect(choosers_[kInvoiceFolder], &QPushButton::clicked, this, &kvConfCtrl::selectInvoicePath);
    connect(choosers_[kAnswerFolder], &QPushButton::clicked, this, &kvConfCtrl::selectAnswerPath);

    connect(&kvNotifications::instance(), &kvNotifications::confUpdated, this, &kvConfCtrl::updateView);
    connect(&kvNotifications::instance(), &kvNotifications::hinInfo, this, &kvConfCtrl::hinInfoArrived);
}

kvConfCtrl::~kvConfCtrl() {
    // The fields lose their focus while the widgets go: no edit ends then.
    for (QLineEdit* field : {basePath_, invoicePath_, answerPath_, zsrSelection_}) disconnect(field, nullptr, this, nullptr);
}

// Rereads the settings from the framework and overwrites what the controls show, including a text
// still being typed. The notice is left alone, so a message raised just before a refill stays
// readable.
void kvConfCtrl::updateView() {
    const QSignalBlocker b1(trustCenters_), b2(basePath_), b3(invoicePath_), b4(answerPath_), b5(zsrSelection_),
        b6(archive_);
    FillMenu(trustCenters_, kvapp::kvList(kvGetTrustCenters), kvapp::kvText(kvGetTrustCenter));
    invoicePath_->setText(kvapp::kvText(kvGetInputDirectory));
    answerPath_->setText(kvapp::kvText(kvGetOutputDirectory));
    basePath_->setText(kvapp::kvText(kvGetWorkDirectory));
    zsrSelection_->setText(kvapp::kvText(kvGetZsrDownFilter));
    archive_->setChecked(kvGetWithArchive(kvHandle()) != 0);
    // The login menu is missing from the blockers above because fillLogins() blocks it itself.
    fillLogins();
}

// The list is stored because updateView() has to refill the menu later without a new hinInfo.
void kvConfCtrl::hinInfoArrived(const QStringList& logins, const QString&) {
    logins_ = logins;
    fillLogins();
}

void kvConfCtrl::fillLogins() {
    const QSignalBlocker blocker(asasLogins_);
    FillMenu(asasLogins_, logins_, kvapp::kvText(kvGetAsasLogin));
}

// An empty text hides the notice and releases its setting, whatever setting is passed;
// noticeSetting_ therefore names a setting only while a text is shown.
void kvConfCtrl::tell(const QString& text, int setting) {
    notice_->setText(text);
    notice_->setVisible(!text.isEmpty());
    noticeSetting_ = text.isEmpty() ? -1 : setting;
}

// Returns true when the value was not taken and the caller has to restore its control. Success
// clears the notice only if it is about the same setting: after a refused work folder, an accepted
// ZSR filter leaves the message standing, and an accepted work folder removes it.
bool kvConfCtrl::untaken(int32_t result, Setting setting, const QString& value) {
    if (result == kvOK && noticeSetting_ == setting) tell(QString(), -1);
    if (result != kvRefused && result != kvNotStored) return false;  // taken, or no engine to ask
    // Stays empty for the check box, which has no text to quote.
    QString stored;
    if (setting < kTextFields) stored = kvapp::kvText(kTextGetters[setting]);
    else if (setting == kLoginSetting) stored = kvapp::kvText(kvGetAsasLogin);
    else if (setting == kCentreSetting) stored = kvapp::kvText(kvGetTrustCenter);
    tell(UntakenText(result, setting, value, stored), setting);
    return true;
}

void kvConfCtrl::zsrEdited(const QString& text) {
    zsrUntaken_ = untaken(kvapp::kvSetText(kvSetZsrDownFilter, text), kZsrSetting, text);
}

void kvConfCtrl::folderEdited(int context) {
    if (editsDropped_) return;
    QLineEdit* field = FieldOf(context);
    const QString text = field->text();
    // Nothing new: the folder in force (also the one a refusal showed again,
    // whose notice stays).
    if (text == kvapp::kvText(kTextGetters[context])) return;
    // A folder the framework did not take leaves the one of before in force,
    // and the field shows it again.
    if (untaken(kvapp::kvSetText(kTextSetters[context], text), Setting(context), text)) {
        const QSignalBlocker blocker(field);
        field->setText(kvapp::kvText(kTextGetters[context]));
    }
}

void kvConfCtrl::dropEdits() { editsDropped_ = true; }

void kvConfCtrl::changeArchive() {
    const bool wanted = archive_->isChecked();
    // The click has already switched the box, so only a value that was not taken needs the stored
    // state put back.
    if (!untaken(kvSetWithArchive(kvHandle(), wanted), kArchiveSetting, QString())) return;
    const QSignalBlocker blocker(archive_);
    archive_->setChecked(kvGetWithArchive(kvHandle()) != 0);
}

void kvConfCtrl::changeLogin() {
    const QString login = asasLogins_->currentText();
    // The refill selects the login still in effect; the header is told to update in either case.
    if (untaken(kvapp::kvSetText(kvSetAsasLogin, login), kLoginSetting, login)) fillLogins();
    emit kvNotifications::instance().updateHeader();
}

void kvConfCtrl::changeTC() {
    const QString centre = trustCenters_->currentText();
    // The result is not needed here, because confUpdated below refills the menu whether the centre
    // was taken or not.
    untaken(kvapp::kvSetText(kvSetTrustCenter, centre), kCentreSetting, centre);
    // The refill shows the centre in effect, whichever it is.
    emit kvNotifications::instance().updateHeader();
    emit kvNotifications::instance().confUpdated();
}

void kvConfCtrl::openPanel(int context) {
    // Only one folder dialog at a time: open() returns at once, so another click could otherwise
    // start a second one.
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
        // The dialog deletes itself after closing, so the member is cleared here to let
        // openPanel() run again; the local pointer serves for reading the selection.
        panel_ = nullptr;
        const QStringList chosen = panel->selectedFiles();
        // A cancelled dialog may still report a selection, which is why the result is passed along
        // as 1 or 0.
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
    const int32_t result = kvapp::kvSetText(setter, folder);
    QLineEdit* field = FieldOf(context);
    const QSignalBlocker blocker(field);
    // A folder the framework did not take is not shown as if it were in use.
    if (untaken(result, Setting(context), folder))
        field->setText(kvapp::kvText(kTextGetters[context]));
    else
        field->setText(folder);
}
