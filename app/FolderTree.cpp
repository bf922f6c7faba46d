/*
 * Snapshots a folder as a tree of entries and maps the browser's choices to folders.
 * FolderReader::read starts a detached thread that fills a tree through fEntry::loadForPath and
 * queues it back to the reader, which emits it. Stale results are dropped twice over: a cancel
 * flag per read stops the thread early, and a generation number rejects a tree already queued. A
 * mutex guards the pointer to the reader, so that a thread can outlive it.
 */
#include "app/FolderTree.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace kvapp {

fEntry::fEntry(const QString& label, const QString& path, int type) : name_(label), base_(path), type_(type) {}

QString fEntry::fullPath() const { return QDir(base_).filePath(name_); }

int fEntry::row() const {
    if (!parent_) return -1;
    for (size_t i = 0; i < parent_->list_.size(); ++i)
        if (parent_->list_[i].get() == this) return int(i);
    return -1;
}

fEntry& fEntry::childAtIndex(size_t index) const {
    if (index >= list_.size()) throw std::out_of_range("fEntry::childAtIndex");
    return *list_[index];
}

void fEntry::remove(size_t index) {
    if (index >= list_.size()) throw std::out_of_range("fEntry::remove");
    list_.erase(list_.begin() + std::ptrdiff_t(index));
}

// Children already present are not cleared. New ones keep a raw pointer to this entry, so it must
// stay at its address once filled.
bool fEntry::loadForPath(const QString& path, int type, const std::atomic<bool>* cancel) {
    const QFileInfo folder(path);
    if (!folder.exists() || !folder.isDir()) return false;

    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    std::vector<QString> names;
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext() && !cancelled()) {
        it.next();
        const QString name = it.fileName();
        if (!name.startsWith(u'.')) names.push_back(name);
    }
    // Ascending here; push_front below turns it round, so a, b, c ends as c, b, a.
    std::sort(names.begin(), names.end());

    const QDir dir(path);
    for (const QString& name : names) {
        if (cancelled()) break;
        auto child = std::make_unique<fEntry>(name, path, type);
        child->parent_ = this;
        const QString childPath = dir.filePath(name);
        const QFileInfo info(childPath);
        // Checked before the recursion, because isDir() looks through a link and loadForPath would
        // follow it.
        if (info.isSymLink()) {
            if (info.isDir()) child->setType(kFolder);
        } else if (child->loadForPath(childPath, type, cancel)) {
            child->setType(kFolder);
        }
        list_.push_front(std::move(child));
    }
    // True even when cancelled, so a caller that needs the whole tree must look at its flag.
    return true;
}

namespace {

std::atomic<int> reading_threads{0};

}  // namespace

// What the reader shares with its threads: where results go (null once the
// reader is gone), under the lock.
struct FolderReader::Shared {
    std::mutex mutex;
    FolderReader* receiver = nullptr;
};

FolderReader::FolderReader(QObject* parent) : QObject(parent), shared_(std::make_shared<Shared>()) {
    shared_->receiver = this;
}

FolderReader::~FolderReader() {
    if (cancel_) cancel_->store(true);
    // The flag only shortens the reading; clearing the receiver under the lock is what keeps a
    // thread from posting to a reader that is gone. A thread already posting finishes first.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->receiver = nullptr;
}

bool FolderReader::anyGoing() { return reading_threads.load() > 0; }

void FolderReader::read(const QString& folder, int type) {
    if (cancel_) cancel_->store(true);
    // A fresh flag for each read: resetting the old one would revive the thread it stopped.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    const unsigned generation = ++generation_;
    reading_ = true;
    // Delivered on the main thread, and only while it is the last read.
    const auto deliver = [this, generation](std::shared_ptr<fEntry> root) {
        // Catches a tree queued before its read was cancelled: read 1 has posted, read 2 raises
        // generation_ to 2, and the tree carrying 1 is dropped with reading_ still true.
        if (generation != generation_) return;
        reading_ = false;
        emit arrived(std::move(root));
    };
    if (folder.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [deliver] { deliver(std::make_shared<fEntry>()); }, Qt::QueuedConnection);
        return;
    }
    std::shared_ptr<Shared> shared = shared_;
    std::shared_ptr<std::atomic<bool>> cancel = cancel_;
    // Counted before the thread exists, so anyGoing() cannot miss one that is just starting; the
    // catch takes it back.
    ++reading_threads;
    try {
        // The init-capture makes folder a non-const copy; a plain capture of the const reference
        // would be const and could not be cleared below.
        std::thread([shared, cancel, folder = QString(folder), type, deliver]() mutable {
            auto root = std::make_shared<fEntry>();
            root->loadForPath(folder, type, cancel.get());
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                // Check and post happen under one lock, so the receiver cannot be destroyed
                // between them.
                if (shared->receiver && !cancel->load())
                    QMetaObject::invokeMethod(
                        shared->receiver, [deliver, root] { deliver(root); }, Qt::QueuedConnection);
            }
            // A tree that is not delivered goes here, off the main thread;
            // nothing of the thread is left once it is counted out.
            root.reset();
            shared.reset();
            cancel.reset();
            folder = QString();
            --reading_threads;
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: read here, as before.
        --reading_threads;
        auto root = std::make_shared<fEntry>();
        root->loadForPath(folder, type);
        QMetaObject::invokeMethod(
            this, [deliver, root] { deliver(root); }, Qt::QueuedConnection);
    }
}

const FolderChoice& FolderChoiceOf(FolderChoice::Which which) {
    static const FolderChoice kChoices[] = {
        {FolderChoice::kUnsentInvoices, FolderChoice::kInvoices, nullptr, fEntry::kDocument},
        {FolderChoice::kArchInvoices, FolderChoice::kInvoices, "/archive", fEntry::kDocument},
        {FolderChoice::kErrInvoices, FolderChoice::kInvoices, "/err", fEntry::kDocument},
        {FolderChoice::kUnreadAnswers, FolderChoice::kAnswers, "/responses", fEntry::kDocument},
        {FolderChoice::kArchAnswers, FolderChoice::kAnswers, "/responses-archive", fEntry::kDocument},
        {FolderChoice::kLogFiles, FolderChoice::kLogs, "/logs", fEntry::kDailyLog},
    };
    // Indexed by the enumerator, so the rows above must stand in the order of Which.
    return kChoices[which];
}

QString FolderPathFor(const FolderChoice& choice, const QString& workDir, const QString& invoiceDir) {
    if (!choice.suffix) return invoiceDir.isEmpty() ? QString() : QDir::cleanPath(invoiceDir);
    if (workDir.isEmpty()) return QString();
    // A trailing slash does no harm: "/w/" with "/archive" gives "/w//archive", cleaned to
    // "/w/archive".
    return QDir::cleanPath(workDir + QString::fromLatin1(choice.suffix));
}

}  // namespace kvapp
