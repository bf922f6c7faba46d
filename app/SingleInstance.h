// One instance of the application per user: the first launch holds a lock
// file and listens on a local socket beside it, in the user's runtime folder
// ($XDG_RUNTIME_DIR, or Qt's private fallback); a later launch asks the first
// to bring its window to the front and ends.
//
// Main thread only.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // folder: where the lock and the socket live; empty: the runtime folder.
    explicit SingleInstance(const QString& folder = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first instance (it then listens for later
    // ones); false when another one runs, which has been asked to come to the
    // front.
    bool claim();

    QString lockPath() const;
    QString socketPath() const;

signals:
    void activationRequested();

private:
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};
