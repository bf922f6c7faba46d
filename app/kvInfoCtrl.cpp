/*
 * Shows captioned, read-only values in a form and refills them when the application's
 * notifications arrive. The constructor leaves the value fields blank; a confUpdated, such as the
 * one kvMainWndCtrl::engineStarted emits, fills them through updateView. The HIN client's field
 * has two writers: showHinVersion on each hinInfo, and updateView while a problem is on record.
 */
#include "app/kvInfoCtrl.h"

#include <QFormLayout>
#include <QLabel>

#include "app/InfoTexts.h"
#include "app/Strings.h"
#include "app/kvEventHandler.h"

#ifndef KOLVAN_APP_VERSION
#define KOLVAN_APP_VERSION "0"
#endif

namespace {

// Plain text keeps markup in a value from being rendered; the mouse selection lets the user copy
// it.
QLabel* PlainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

kvInfoCtrl::kvInfoCtrl(QWidget* parent) : QWidget(parent) {
    asasVersion_ = PlainLabel(this);
    eanStr_ = PlainLabel(this);
    esrStr_ = PlainLabel(this);
    fmwkVersion_ = PlainLabel(this);
    guiVersion_ = PlainLabel(this);
    osVersion_ = PlainLabel(this);
    tcStr_ = PlainLabel(this);

    auto* form = new QFormLayout(this);
    form->addRow(kvapp::Localized("TrustCenter"), tcStr_);
    form->addRow(kvapp::Localized("EAN"), eanStr_);
    form->addRow(kvapp::Localized("ESR"), esrStr_);
    form->addRow(kvapp::Localized("HIN Client"), asasVersion_);
    form->addRow(kvapp::Localized("Kolvan"), fmwkVersion_);
    form->addRow(kvapp::Localized("Programm"), guiVersion_);
    form->addRow(kvapp::Localized("Betriebssystem"), osVersion_);

    connect(&kvNotifications::instance(), &kvNotifications::confUpdated, this, &kvInfoCtrl::updateView);
    // With this as context object the connection ends with the panel, so the lambda cannot run on
    // a deleted one.
    connect(&kvNotifications::instance(), &kvNotifications::hinInfo, this,
            [this](const QStringList&, const QString& version) { showHinVersion(version); });
}

// A non-empty version is shown even while a problem is recorded; an empty one without a problem
// just clears the field.
void kvInfoCtrl::showHinVersion(const QString& version) {
    if (version.isEmpty() && !kvapp::kvText(kvGetAsasProblem).isEmpty())
        asasVersion_->setText(kvapp::Localized("nicht gefunden"));
    else
        asasVersion_->setText(version);
}

void kvInfoCtrl::updateView() {
    // The version itself follows with "hinInfo"; a HIN client that the last
    // look did not find is told at once.
    if (!kvapp::kvText(kvGetAsasProblem).isEmpty()) asasVersion_->setText(kvapp::Localized("nicht gefunden"));
    eanStr_->setText(kvapp::kvText(kvGetEan));
    esrStr_->setText(kvapp::kvText(kvGetEsr));
    fmwkVersion_->setText(kvapp::kvText(kvGetKolvanVersion));
    guiVersion_->setText(kvapp::GuiVersionText(QStringLiteral(KOLVAN_APP_VERSION)));
    const QString os = kvapp::RunningOsVersionText();
    // A null string keeps the previous text; an empty one that is not null would be written.
    if (!os.isNull()) osVersion_->setText(os);
    tcStr_->setText(kvapp::TrustCenterText(kvapp::kvText(kvGetTrustCenter), kvapp::kvText(kvGetTcTel)));
}
