// The download window's controller: one per process, over a small window with
// the state text and a progress bar; it downloads with Qt Network, whose
// reply's response, data and end are the controller's delegate operations.
//
// Threads: main thread only; every operation runs in the main thread's event
// loop, which doDownload serves while it waits.
//
// Lifetime: the network manager lives only while a download goes (wait() ends
// it, and Qt's network thread with it), so no Qt thread runs once doDownload
// has returned. The controller and its window end before the QApplication
// does: when the application's event loop quits (aboutToQuit), or, for the
// QApplication the library made itself, when the process exits (QtHost.h).
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <memory>

class QEventLoop;
class QLabel;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QSaveFile;
class QWidget;

namespace dorvel {
namespace kolvan {

class DownloadCtrl {
public:
    // The one controller, created on the first call; null when there is no
    // QApplication to show its window in (QtHost.h).
    static DownloadCtrl* shared();
    // Deletes the one controller (its window, a download still going) if there
    // is one; a later shared() makes a new one.
    static void EndShared();

    DownloadCtrl(const DownloadCtrl&) = delete;
    DownloadCtrl& operator=(const DownloadCtrl&) = delete;

    bool isDone() const { return done_; }
    // A download has been started and has not ended yet.
    bool isBusy() const { return busy_; }
    QString msg() const { return msg_; }
    void setMsg(const QString& msg);
    double progress() const { return progress_; }
    void setProgress(double progress);
    QWidget* window() const { return window_; }
    // The state texts shown since the last download started, in order.
    QStringList shown() const { return shown_; }

    // Starts downloading source into the file destination.
    void download(const QUrl& source, const QString& destination);
    // Closes the window and ends the download (done).
    void abort();
    // Serves the event loop, in slices of two seconds, until the download is
    // done; then ends the network manager.
    void wait();

    // How long a download may go without receiving anything (60 s).
    static void set_timeout(std::chrono::milliseconds timeout);
    static std::chrono::milliseconds timeout();

private:
    DownloadCtrl();
    ~DownloadCtrl();

    void didReceiveResponse();
    void didReceiveDataOfLength(qint64 length);
    void downloadDidFinish();
    void didFailWithError(const QString& error);
    // The reply's data so far into the file; false when it cannot be written.
    bool WriteAvailable();
    void DropReply();
    void Ended();
    // Deletes the reply and the network manager (whose destructor ends its
    // thread). Never from inside one of the reply's signals.
    void EndNetwork();

    QString msg_;
    double progress_ = 0;
    double tot_ = 0;
    double recvd_ = 0;
    QProgressBar* progBar_ = nullptr;
    bool done_ = true;
    QNetworkReply* d_ = nullptr;

    bool busy_ = false;
    bool responded_ = false;
    bool write_failed_ = false;
    QStringList shown_;
    QEventLoop* waiter_ = nullptr;
    QWidget* window_ = nullptr;
    QLabel* label_ = nullptr;
    QNetworkAccessManager* manager_ = nullptr;
    std::unique_ptr<QSaveFile> file_;
};

}  // namespace kolvan
}  // namespace dorvel
