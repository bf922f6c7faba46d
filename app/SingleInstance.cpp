/*
 * Lets one process per folder own a lock file and answer later launches over a local socket.
 * claim() tries the lock and, failing that, acts as the client: it sends a request and reads the
 * reply that the handler set up in listen() writes in the owning process. The lock alone decides
 * who owns; the socket only carries the question, so it is made after the lock is held and closed
 * before the lock goes. WaitForPreviousInstance() polls claimIfFree() from a nested event loop.
 */
#include "app/SingleInstance.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include "app/QuitSignals.h"
#include "app/Strings.h"

namespace {

constexpr char kRequest[] = "activate\n";
constexpr char kActivated[] = "ok\n";
constexpr char kEnding[] = "ending\n";
// Applies separately to connecting, sending and awaiting the answer in claim(), so the three can
// add up to about 15 s.
constexpr int kTimeoutMs = 5000;
// How often a launch that waits for the end of the one before tries the lock.
constexpr int kRetryMs = 100;

}  // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent),
      folder_(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : folder) {}

SingleInstance::~SingleInstance() { release(); }

QString SingleInstance::lockPath() const { return QDir(folder_).filePath(QStringLiteral("kolvan-tamber.lock")); }

QString SingleInstance::socketPath() const { return QDir(folder_).filePath(QStringLiteral("kolvan-tamber.socket")); }

SingleInstance::Claim SingleInstance::claim() {
    QDir().mkpath(folder_);
    if (claimIfFree()) return Claim::kFirst;
    // Another instance holds the lock: asked to come to the front, it answers
    // that it did; one that is ending answers so, or not at all.
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(kTimeoutMs)) return Claim::kEnding;
    socket.write(kRequest);
    if (!socket.waitForBytesWritten(kTimeoutMs)) return Claim::kEnding;
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    // The answer may come in pieces, so they are gathered until a line end. The reads share one
    // budget: after 1200 ms the next wait gets 3800 ms. A closed connection ends the loop with
    // what has arrived.
    while (!answer.contains('\n') && clock.elapsed() < kTimeoutMs) {
        const bool more = socket.waitForReadyRead(int(kTimeoutMs - clock.elapsed()));
        answer += socket.readAll();
        if (!more) break;
    }
    socket.disconnectFromServer();
    // Only a full "ok" line reports kActivated; an empty, cut-off or "ending" answer gives
    // kEnding.
    return answer.startsWith(kActivated) ? Claim::kActivated : Claim::kEnding;
}

bool SingleInstance::claimIfFree() {
    if (lock_) return true;
    QDir().mkpath(folder_);
    // Kept in a local until tryLock() succeeds: a failed try leaves lock_ null, which marks this
    // process as not the owner.
    auto lock = std::make_unique<QLockFile>(lockPath());
    lock->setStaleLockTime(0);  // stale only when its process is gone
    if (!lock->tryLock(0)) return false;
    lock_ = std::move(lock);
    // Needed when the same object claims again after beginEnd() and release(); otherwise it would
    // go on answering "ending".
    ending_ = false;
    listen();
    return true;
}

void SingleInstance::listen() {
    // The lock is ours: a socket left behind belongs to an instance that is gone.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    // Limits the socket to the same user; the option is applied by listen(), so it has to be set
    // before.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            auto read = [this, peer] {
                // A request is complete at its line end; a piece without one is dropped and the
                // next readyRead is awaited.
                if (!peer->readAll().contains('\n')) return;
                if (ending_) {
                    peer->write(kEnding);
                } else {
                    // Slots connected directly run within this emit, so "ok" goes out after they
                    // have finished.
                    emit activationRequested();
                    peer->write(kActivated);
                }
                peer->disconnectFromServer();
            };
            connect(peer, &QLocalSocket::readyRead, this, read);
            // The request may have arrived before readyRead was connected, and no further signal
            // would come for it.
            if (peer->bytesAvailable() > 0) read();
        }
    });
    server_->listen(socketPath());
}

void SingleInstance::beginEnd() {
    ending_ = true;
    // Later launches find no one listening; those already connected are told.
    if (server_) server_->close();
}

// The server closes first because closing removes the socket file: once the lock is free, that
// path may already belong to the next instance. Deleting the server also deletes its peers, which
// are its children. A second call finds both members null and does nothing.
void SingleInstance::release() {
    if (server_) {
        server_->close();
        delete server_;
        server_ = nullptr;
    }
    lock_.reset();
}

PreviousWait WaitForPreviousInstance(SingleInstance& instance, int waitMs, QuitSignals* quit) {
    if (instance.claimIfFree()) return PreviousWait::kClaimed;

    QDialog window(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window.setObjectName(QStringLiteral("previousInstanceWait"));
    window.setWindowTitle(QStringLiteral("Kolvan Tamber"));
    window.setWindowIcon(QIcon(QStringLiteral(":/kolvan-tamber.png")));
    // Whole seconds, cut off: a waitMs of 4500 is shown as 4.
    auto* text = new QLabel(
        kvapp::FillPlaceholders(kvapp::Localized("Die vorige Sitzung von Kolvan Tamber wird noch beendet; Kolvan "
                                                 "Tamber startet, sobald sie zu Ende ist (höchstens %@ s) …"),
                                {QString::number(waitMs / 1000)}),
        &window);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    auto* busy = new QProgressBar(&window);
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    auto* buttons = new QDialogButtonBox(&window);
    buttons->addButton(kvapp::Localized("Abbrechen"), QDialogButtonBox::RejectRole);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(text);
    layout->addWidget(busy);
    layout->addWidget(buttons);
    window.resize(440, window.sizeHint().height());

    QEventLoop loop;
    PreviousWait result = PreviousWait::kTimedOut;
    const auto end = [&](PreviousWait how) {
        result = how;
        loop.quit();
    };
    QElapsedTimer clock;
    clock.start();
    QTimer retry;
    retry.setInterval(kRetryMs);
    // The lock is tried before the clock is read, so one freed at the last moment still counts.
    // Time is checked only on these ticks: a waitMs of 250 ends at about 300 ms.
    QObject::connect(&retry, &QTimer::timeout, &loop, [&] {
        if (instance.claimIfFree()) end(PreviousWait::kClaimed);
        else if (clock.elapsed() >= waitMs) end(PreviousWait::kTimedOut);
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &loop, [&] { end(PreviousWait::kGivenUp); });
    // Closing the window or pressing Esc rejects the dialog without a signal from the button box.
    QObject::connect(&window, &QDialog::rejected, &loop, [&] { end(PreviousWait::kGivenUp); });
    if (quit) QObject::connect(quit, &QuitSignals::quitRequested, &loop, [&] { end(PreviousWait::kGivenUp); });
    retry.start();
    window.show();
    loop.exec();
    return result;
}
