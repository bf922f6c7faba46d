/*
 * Fetches one URL into one file while a small window shows the state, and makes that look
 * synchronous to the C caller. doDownload starts the transfer and then sits in a nested event
 * loop; the reply's signals, delivered in that loop, write the data, move the bar and finally
 * commit or discard the file. Success, failure and refusal alike reach Ended, which sets done_ and
 * wakes the loop. Reply and manager are torn down in two stages, because a reply must not be
 * deleted inside its own signal.
 */
#include "macosx/download/DownloadCtrl.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QSaveFile>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <mutex>

#include "macosx/download/DiagnosticRecord.h"
#include "macosx/download/QtHost.h"
#include "macosx/download/kvDownload.h"

namespace dorvel {
namespace kolvan {

namespace {

// Read once when a request is made, so a change affects the next download, not a running one.
std::atomic<long long> timeout_ms{60000};

const char kConnecting[] = "Connecting...";
const char kDownloading[] = "Downloading...";
const char kError[] = "Error...";
const char kDone[] = "Done!";

// A URL as the diagnostic records show it: without its password.
QString ForLog(const QUrl& url) { return url.toString(QUrl::RemovePassword); }

// The reply's error text for the diagnostic log. Qt quotes the URL whole in
// it, password and all: the password goes first.
QString ReplyError(const QNetworkReply& reply) {
    QString text = reply.errorString();
    // Both URLs are checked because a redirect can make the final one differ from the requested
    // one.
    for (const QUrl& url : {reply.request().url(), reply.url()}) {
        if (url.password().isEmpty()) continue;
        text.replace(url.toString(), ForLog(url));
        // The password may still stand there in a form the replacement did not match; then the
        // whole text gives way to the numeric error code.
        if (text.contains(url.password(QUrl::FullyDecoded)) ||
            text.contains(url.password(QUrl::FullyEncoded)))
            text = QStringLiteral("network error %1").arg(int(reply.error()));
    }
    return text;
}

}  // namespace

void DownloadCtrl::set_timeout(std::chrono::milliseconds timeout) { timeout_ms = timeout.count(); }

std::chrono::milliseconds DownloadCtrl::timeout() {
    return std::chrono::milliseconds(timeout_ms.load());
}

namespace {

std::mutex instance_mutex;
DownloadCtrl* instance = nullptr;  // guarded by instance_mutex

}  // namespace

// Without a usable application nothing is stored, so a later call tries again.
DownloadCtrl* DownloadCtrl::shared() {
    std::lock_guard<std::mutex> lock(instance_mutex);
    if (!instance && WidgetApplication()) {
        instance = new DownloadCtrl;
        // The window goes while the application still stands.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         &DownloadCtrl::EndShared);
    }
    return instance;
}

void DownloadCtrl::EndShared() {
    DownloadCtrl* ending = nullptr;
    {
        // The pointer is taken under the lock but deleted outside it, so the destructor never runs
        // with the mutex held. A second call finds null and deletes nothing.
        std::lock_guard<std::mutex> lock(instance_mutex);
        std::swap(ending, instance);
    }
    delete ending;
}

DownloadCtrl::DownloadCtrl() {
    window_ = new QWidget;
    window_->setWindowTitle(QStringLiteral("Kolvan"));
    auto* layout = new QVBoxLayout(window_);
    label_ = new QLabel(window_);
    progBar_ = new QProgressBar(window_);
    progBar_->setRange(0, 100);
    layout->addWidget(label_);
    layout->addWidget(progBar_);
    window_->resize(360, 90);
}

// Dropping an uncommitted QSaveFile discards its temporary file. Label, bar and layout are
// children of the window and go with it.
DownloadCtrl::~DownloadCtrl() {
    file_.reset();
    EndNetwork();
    delete window_;
}

void DownloadCtrl::setMsg(const QString& msg) {
    msg_ = msg;
    label_->setText(msg);
    shown_.append(msg);
}

void DownloadCtrl::setProgress(double progress) {
    progress_ = progress;
    // Without a known total the bar is left alone, which keeps the busy animation running.
    if (tot_ > 0) progBar_->setValue(int(progress));
}

void DownloadCtrl::download(const QUrl& source, const QString& destination) {
    done_ = false;
    busy_ = true;
    responded_ = false;
    write_failed_ = false;
    shown_.clear();
    tot_ = 0;
    recvd_ = 0;
    if (!source.isValid() || source.scheme().isEmpty() || destination.isEmpty()) {
        KV_DOWNLOAD_ERROR("download_ctrl") << "[DownloadCtrl::download][no download for ["
                                   << ForLog(source).toStdString() << "]]";
        // Sets done_, so the wait() that follows returns without entering its loop.
        abort();
        return;
    }
    KV_DOWNLOAD_DEBUG("download_ctrl") << "[DownloadCtrl::download][" << ForLog(source).toStdString()
                               << "][" << destination.toStdString() << "]";
    // Written beside the destination and put in its place only when complete.
    file_ = std::make_unique<QSaveFile>(destination);
    // The result is examined only after the window is up, so that the error text has somewhere to
    // appear.
    const bool opened = file_->open(QIODevice::WriteOnly);

    window_->show();
    window_->raise();
    window_->activateWindow();
    setMsg(QString::fromLatin1(kConnecting));
    progBar_->setRange(0, 0);  // indeterminate, animated
    setProgress(0);

    if (!opened) {
        didFailWithError(file_->errorString());
        return;
    }
    QNetworkRequest request(source);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(int(timeout_ms.load()));
    if (!manager_) manager_ = new QNetworkAccessManager;
    d_ = manager_->get(request);
    QObject::connect(d_, &QNetworkReply::metaDataChanged, d_, [this] {
        // A 302, for example, is skipped; a reply without any HTTP status counts as a response.
        const QVariant status = d_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A redirect is not the response yet.
        if (status.isValid() && status.toInt() >= 300 && status.toInt() < 400) return;
        if (!responded_) didReceiveResponse();
    });
    QObject::connect(d_, &QNetworkReply::readyRead, d_, [this] {
        if (!responded_) didReceiveResponse();
        // Aborting makes the reply emit finished, whose handler then reports the failure.
        if (!WriteAvailable()) d_->abort();
    });
    QObject::connect(d_, &QNetworkReply::finished, d_, [this] {
        // Tested before the reply's own error: after a failed write that error would only say the
        // transfer was cancelled.
        if (write_failed_) {
            didFailWithError(file_->errorString());
        } else if (d_->error() != QNetworkReply::NoError) {
            // WriteAvailable runs once more here to pick up bytes still unread, and must precede
            // commit.
            didFailWithError(ReplyError(*d_));
        } else if (!WriteAvailable() || !file_->commit()) {
            didFailWithError(file_->errorString());
        } else {
            if (!responded_) didReceiveResponse();
            downloadDidFinish();
        }
    });
}

bool DownloadCtrl::WriteAvailable() {
    const QByteArray data = d_->readAll();
    // Nothing to read is no failure in itself, but an earlier failed write stays one.
    if (data.isEmpty()) return !write_failed_;
    if (file_->write(data) != data.size()) {
        write_failed_ = true;
        return false;
    }
    didReceiveDataOfLength(data.size());
    return true;
}

void DownloadCtrl::didReceiveResponse() {
    responded_ = true;
    setMsg(QString::fromLatin1(kDownloading));
    recvd_ = 0;
    const QVariant length = d_ ? d_->header(QNetworkRequest::ContentLengthHeader) : QVariant();
    // -1 marks an unknown length; the bar then stays indeterminate.
    tot_ = length.isValid() ? length.toDouble() : -1;
    if (tot_ > 0) progBar_->setRange(0, 100);
}

void DownloadCtrl::didReceiveDataOfLength(qint64 length) {
    recvd_ += double(length);
    // With 2048 bytes expected, 512 received give 25.
    setProgress(float(recvd_) * 100 / float(tot_));
}

void DownloadCtrl::downloadDidFinish() {
    setMsg(QString::fromLatin1(kDone));
    abort();
}

void DownloadCtrl::didFailWithError(const QString& error) {
    KV_DOWNLOAD_ERROR("download_ctrl") << "[DownloadCtrl::didFailWithError][" << error.toStdString() << "]";
    setMsg(QString::fromLatin1(kError));
    file_.reset();  // the partial file goes; the destination stays as it was
    DropReply();
    Ended();
    // The window stays open with the text until the user closes it.
}

void DownloadCtrl::abort() {
    window_->close();
    file_.reset();
    DropReply();
    msg_.clear();
    Ended();
}

void DownloadCtrl::Ended() {
    // Must be set before the loop is told to quit, since wait() tests it on waking.
    done_ = true;
    busy_ = false;
    // The busy bar's animation stops with the download: an animation that still
    // runs when the controller goes at exit would need Qt's animation timer,
    // which the main thread's exit has already taken down by then.
    if (progBar_->maximum() == 0) progBar_->setRange(0, 100);
    for (QAbstractAnimation* animation : progBar_->findChildren<QAbstractAnimation*>())
        animation->stop();
    if (waiter_) waiter_->quit();
}

void DownloadCtrl::DropReply() {
    if (!d_) return;
    QNetworkReply* reply = d_;
    // Cleared and disconnected before the abort, which emits finished at once and would otherwise
    // re-enter the handler with d_ null. Deletion is deferred because the caller may be inside one
    // of the reply's signals.
    d_ = nullptr;
    reply->disconnect();
    if (reply->isRunning()) reply->abort();
    reply->deleteLater();
}

void DownloadCtrl::EndNetwork() {
    DropReply();
    // Its replies go with it; Qt removes their pending deferred deletes.
    delete manager_;
    manager_ = nullptr;
}

void DownloadCtrl::wait() {
    QEventLoop loop;
    QTimer slice;
    slice.setSingleShot(true);
    QObject::connect(&slice, &QTimer::timeout, &loop, &QEventLoop::quit);
    waiter_ = &loop;
    while (!done_) {
        slice.start(2000);
        loop.exec();
    }
    // The loop is a local object, so Ended must not find a pointer to it later.
    waiter_ = nullptr;
    // Outside every signal of the reply now: no network thread outlives the download.
    EndNetwork();
    EndAtExitAfterThis();
}

}  // namespace kolvan
}  // namespace dorvel

extern "C" int16_t doDownload(const char* url, const char* path) {
    using dorvel::kolvan::DownloadCtrl;
    try {
        if (!dorvel::kolvan::OnMainThread()) return 1;
        DownloadCtrl* ctrl = DownloadCtrl::shared();
        // The nested loop can run application code that calls in again; a busy controller refuses
        // with 1.
        if (!ctrl || ctrl->isBusy()) return 1;
        ctrl->download(QUrl(QString::fromLocal8Bit(url ? url : ""), QUrl::StrictMode),
                       QString::fromLocal8Bit(path ? path : ""));
        ctrl->wait();
        // 0 means the download has ended, not that it succeeded: a failed one also answers 0.
        return 0;
    } catch (...) {
        return 0;
    }
}
