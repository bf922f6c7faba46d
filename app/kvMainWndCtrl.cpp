/*
 * Builds the window, starts the engine behind it and takes it down again at the end.
 * applicationDidFinishLaunching connects the notifications, creates the global kvEH if there is
 * none, and has engineStarted enable the panels according to the outcome, at once or when the
 * signal comes. terminate is the counterpart, reached from aboutToQuit or the destructor: it takes
 * kvEH over, shuts the handler down and deletes it. Header and help texts are read through
 * kvapp::kvText when they are needed. Closing the window merely hides it, so the panels live on
 * until the end.
 */
#include "app/kvMainWndCtrl.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "app/Strings.h"
#include "app/kvConfCtrl.h"
#include "app/kvDetailsCtrl.h"
#include "app/kvEventHandler.h"
#include "app/kvInfoCtrl.h"
#include "app/kvMainCtrl.h"

namespace {

QLabel* HeaderLabel(QWidget* parent, Qt::Alignment alignment) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAutoFillBackground(false);
    label->setFont(QFont(QStringLiteral("Arial"), 20));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::gray);
    label->setPalette(palette);
    label->setAlignment(alignment | Qt::AlignVCenter);
    return label;
}

// The box deletes itself when closed, so callers keep it in a QPointer, which then turns null. It
// is returned unshown: the caller may still change its buttons and then calls open(), which does
// not block.
QMessageBox* PlainMessageBox(QWidget* parent, QMessageBox::Icon icon, const QString& text, const QString& info) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(icon);
    box->setWindowTitle(QStringLiteral("Kolvan Tamber"));
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    // Must come before the loop below, which recognizes the informative label by this very text.
    box->setInformativeText(info);
    // The informative text has a label of its own, which the box's text format
    // does not reach: by itself it reads markup and opens links.
    if (!info.isEmpty())
        for (QLabel* label : box->findChildren<QLabel*>())
            if (label->text() == info) {
                label->setTextFormat(Qt::PlainText);
                label->setOpenExternalLinks(false);
            }
    box->setWindowModality(Qt::WindowModal);
    return box;
}

}  // namespace

kvMainWndCtrl::kvMainWndCtrl() {
    setWindowTitle(QStringLiteral("Kolvan Tamber"));
    setWindowIcon(QIcon(QStringLiteral(":/kolvan-tamber.png")));

    auto* central = new QWidget(this);
    auto* header = new QGridLayout;
    tcStr_ = HeaderLabel(central, Qt::AlignHCenter);
    loginStr_ = HeaderLabel(central, Qt::AlignRight);
    header->addWidget(tcStr_, 0, 0);
    // Both labels share one grid cell, so the trust centre is centred over the full width however
    // long the login is. This one lies on top; without a filled background it lets the other show
    // through.
    header->addWidget(loginStr_, 0, 0);

    tabs_ = new QTabWidget(central);
    main_ = new kvMainCtrl(tabs_);
    details_ = new kvDetailsCtrl(tabs_);
    conf_ = new kvConfCtrl(tabs_);
    info_ = new kvInfoCtrl(tabs_);
    // The Tab values double as positions for setCurrentIndex. Insert in ascending order: insertTab
    // appends when the index is beyond the present count, so another order could shift the tabs.
    tabs_->insertTab(kMainTab, main_, kvapp::Localized("Verarbeitung"));
    tabs_->insertTab(kFoldersTab, details_, kvapp::Localized("Ordner"));
    tabs_->insertTab(kSettingsTab, conf_, kvapp::Localized("Einstellungen"));
    tabs_->insertTab(kInfoTab, info_, kvapp::Localized("Information"));

    auto* layout = new QVBoxLayout(central);
    layout->addLayout(header);
    layout->addWidget(tabs_, 1);
    setCentralWidget(central);
    resize(860, 640);

    QMenu* menu = menuBar()->addMenu(QStringLiteral("Kolvan Tamber"));
    menu->addAction(kvapp::Localized("Über Kolvan Tamber"), this, &kvMainWndCtrl::showAbout);
    menu->addAction(kvapp::Localized("Einstellungen …"), this, &kvMainWndCtrl::showConf);
    menu->addAction(kvapp::Localized("Velcrest-Protokoll anzeigen"), this, &kvMainWndCtrl::showVCLog);
    menu->addAction(kvapp::Localized("Hilfe"), this, &kvMainWndCtrl::showHelp);
    menu->addSeparator();
    QAction* quit = menu->addAction(kvapp::Localized("Beenden"), this, &kvMainWndCtrl::doQuit);
    quit->setShortcut(QKeySequence::Quit);

    // Without a system tray tray_ stays null, which terminate has to check.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(windowIcon(), this);
        auto* trayMenu = new QMenu(this);
        trayMenu->addAction(kvapp::Localized("Fenster zeigen"), this, &kvMainWndCtrl::reopen);
        trayMenu->addAction(kvapp::Localized("Beenden"), this, &kvMainWndCtrl::doQuit);
        tray_->setContextMenu(trayMenu);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) reopen();
        });
        tray_->show();
    }

    // aboutToQuit comes while the application object still exists, so terminate can still show its
    // waiting window.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &kvMainWndCtrl::terminate);
}

// Covers an end without aboutToQuit. The destructor body runs before the child widgets are
// deleted, so terminate can still use conf_.
kvMainWndCtrl::~kvMainWndCtrl() { terminate(); }

void kvMainWndCtrl::applicationDidFinishLaunching() {
    kvNotifications& n = kvNotifications::instance();
    // Qt::UniqueConnection keeps a repeated call from connecting a slot twice, which would run it
    // twice per signal.
    connect(&n, &kvNotifications::updateHeader, this, &kvMainWndCtrl::updateHeader, Qt::UniqueConnection);
    connect(&n, &kvNotifications::engineStarted, this, &kvMainWndCtrl::engineStarted, Qt::UniqueConnection);
    if (!kvEH) kvEH = new kvEventHandler;
    // When no start is under way the outcome is already known and is applied directly; otherwise
    // engineStarted runs later through the signal connected above.
    if (!kvEH->starting()) {
        engineStarted(kvEH->started());
        return;
    }
    // Nothing to run and nothing to store until the engine is there.
    main_->setEngineAvailable(false);
    conf_->setEnabled(false);
}

void kvMainWndCtrl::engineStarted(bool started) {
    // The settings become usable after a failed start too; only the run buttons depend on the
    // outcome.
    conf_->setEnabled(true);
    // This reaches the window's own updateHeader through the connection made at launch;
    // confUpdated then refreshes listeners such as the information panel.
    emit kvNotifications::instance().updateHeader();
    emit kvNotifications::instance().confUpdated();
    main_->setEngineAvailable(started);
    // startAlert_ is null again once the alert is closed, so a repeated failure adds no second box
    // while one is open.
    if (!started && !startAlert_) {
        startAlert_ = PlainMessageBox(
            this, QMessageBox::Critical, kvapp::Localized("Kolvan konnte nicht gestartet werden."),
            kvapp::FillPlaceholders(kvapp::Localized("Die Verarbeitung steht nicht zur Verfügung. Einzelheiten "
                                                     "stehen im Diagnoseprotokoll:\n%@"),
                                    {kvapp::DiagnosticLogPath()}));
        startAlert_->open();
    }
}

void kvMainWndCtrl::updateHeader() {
    tcStr_->setText(kvapp::kvText(kvGetTrustCenter));
    loginStr_->setText(kvapp::kvText(kvGetAsasLogin));
}

void kvMainWndCtrl::doQuit() { QCoreApplication::quit(); }

void kvMainWndCtrl::bringToFront() {
    // Out of the minimized state, but as large as it was (a maximized window
    // stays maximized).
    setWindowState(windowState() & ~Qt::WindowMinimized);
    // show() brings back a window that closeEvent has hidden; raise() and activateWindow() serve
    // one that is shown but covered.
    show();
    raise();
    activateWindow();
}

void kvMainWndCtrl::showAbout() {
    bringToFront();
    tabs_->setCurrentIndex(kInfoTab);
}

void kvMainWndCtrl::showConf() {
    bringToFront();
    tabs_->setCurrentIndex(kSettingsTab);
}

void kvMainWndCtrl::showHelp() {
    bringToFront();
    // A sheet that is still open is kept as it is, with the texts read when it was opened.
    if (helpSheet_) return;
    const QString tel = kvapp::kvText(kvGetTcTel);
    // The centre's name appears only together with a telephone number; without one the informative
    // text stays empty.
    const QString message = tel.isEmpty() ? QString() : kvapp::kvText(kvGetTrustCenter) + QStringLiteral("\nTel: ") + tel;
    helpSheet_ = PlainMessageBox(this, QMessageBox::Information,
                                 kvapp::Localized("Bei Fragen wenden Sie sich bitte an Ihr TrustCenter"), message);
    // Clears the standard buttons so that the localized one added next is the only button.
    helpSheet_->setStandardButtons(QMessageBox::NoButton);
    helpSheet_->addButton(kvapp::Localized("OK"), QMessageBox::AcceptRole);
    helpSheet_->open();
}

void kvMainWndCtrl::showVCLog() {
    const QUrl url(kvapp::kvText(kvGetVcLog), QUrl::StrictMode);
    // Only web addresses are handed to the system: an address of another
    // scheme from a configuration could start any program.
    if (!url.isValid() || url.host().isEmpty()) return;
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return;
    QDesktopServices::openUrl(url);
}

void kvMainWndCtrl::reopen() {
    // Qt counts a minimized window as visible, hence the separate test.
    if (!isVisible() || isMinimized()) bringToFront();
    else {
        raise();
        activateWindow();
    }
}

void kvMainWndCtrl::terminate() {
    kvEventHandler* handler = kvEH;
    // Cleared before anything else, so the second of the two callers finds null and returns, and
    // the handler is deleted only once.
    kvEH = nullptr;
    if (!handler) return;
    // A folder still being typed is not stored by the window's going.
    conf_->dropEdits();
    emit kvNotifications::instance().ending();
    // Asked before shutdown(), since the answer decides whether the waiting window must be up
    // during that call.
    const bool runGoing = handler->runGoing();
    hide();
    if (tray_) tray_->hide();
    // The run is asked to stop; a document that has left waits for its
    // answer, which the end waits for: a small window says so meanwhile.
    if (runGoing) showQuitWait();
    handler->shutdown();
    // The waiting window has no parent that would delete it. Without a going run the pointer is
    // null and the delete does nothing.
    delete quitWait_.data();
    delete handler;
}

void kvMainWndCtrl::showQuitWait() {
    // CustomizeWindowHint with only the title hint gives a title bar without a close button.
    // Having no parent keeps the window independent of the main window, which is hidden by now.
    quitWait_ = new QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    quitWait_->setObjectName(QStringLiteral("quitWait"));
    quitWait_->setWindowTitle(QStringLiteral("Kolvan Tamber"));
    quitWait_->setWindowIcon(windowIcon());
    auto* text = new QLabel(
        kvapp::FillPlaceholders(kvapp::Localized("Kolvan Tamber wartet auf die Antwort des Trust Centers und wird "
                                                 "danach beendet (höchstens %@ s) …"),
                                {QString::number(kvEventHandler::kQuitWaitMs / 1000)}),
        quitWait_);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    auto* busy = new QProgressBar(quitWait_);
    // Equal limits of 0 make Qt show a busy indicator instead of a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    auto* layout = new QVBoxLayout(quitWait_);
    layout->addWidget(text);
    layout->addWidget(busy);
    quitWait_->resize(420, quitWait_->sizeHint().height());
    quitWait_->show();
}

void kvMainWndCtrl::closeEvent(QCloseEvent* event) {
    // An accepted event would let Qt close the window itself; ignored and hidden, it can be shown
    // again by reopen or a menu action.
    event->ignore();
    hide();
}
