/*
 * Lets the lock file decide which process is first and uses the socket only to carry a wake-up
 * message. claim() either takes the lock, clears a leftover socket and listens, or connects to the
 * holder, sends one line and returns false. On the listening side, received data with a newline
 * becomes activationRequested.
 */
#include "app/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace {

constexpr char kMessage[] = "activate\n";
constexpr int kTimeoutMs = 5000;

}  // namespace

SingleInstance::SingleInstance(const QString& folder, QObject* parent)
    : QObject(parent),
      folder_(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) : folder) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

QString SingleInstance::lockPath() const { return QDir(folder_).filePath(QStringLiteral("kolvan-tamber.lock")); }

QString SingleInstance::socketPath() const { return QDir(folder_).filePath(QStringLiteral("kolvan-tamber.socket")); }

bool SingleInstance::claim() {
    QDir().mkpath(folder_);
    lock_ = std::make_unique<QLockFile>(lockPath());
    lock_->setStaleLockTime(0);  // stale only when its process is gone
    if (!lock_->tryLock(0)) {
        lock_.reset();
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(kTimeoutMs)) {
            socket.write(kMessage);
            // The write is waited for here because it must not depend on an event loop running in
            // this process, which is about to end.
            socket.waitForBytesWritten(kTimeoutMs);
            socket.disconnectFromServer();
        }
        return false;
    }
    // The lock is ours: a socket left behind belongs to an instance that is gone.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            auto read = [this, peer] {
                if (peer->readAll().contains('\n')) emit activationRequested();
            };
            connect(peer, &QLocalSocket::readyRead, this, read);
            // Bytes that came before readyRead was connected would not raise it again, so they are
            // read at once.
            if (peer->bytesAvailable() > 0) read();
        }
    });
    server_->listen(socketPath());
    return true;
}
