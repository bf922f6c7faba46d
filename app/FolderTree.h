// The folder browser's tree: a snapshot of one work folder, taken when the
// user chooses it, and the folders the browser offers.
//
// Each folder's entries are sorted by name and shown in reverse, so that the
// day folders ("YYYY-MM-DD") and daily logs come newest first. Names beginning
// with '.' are left out. A symbolic link is never followed into: a link to a
// folder shows as a folder without contents (a link loop cannot hang the
// outline), any other link as a file.
//
// fEntry and the folder choices: any one thread at a time. FolderReader: made
// and used on the main thread; it reads on a thread of its own.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <deque>
#include <memory>

namespace kvapp {

class fEntry {
public:
    enum Type { kFolder = 0, kDailyLog = 1, kDocument = 2 };

    fEntry() = default;
    fEntry(const QString& label, const QString& path, int type = kFolder);

    // Fills the children from the folder at path (recursively), each with type
    // (folders get type 0); false when path is no existing folder. With a
    // cancel flag, the reading ends soon after the flag is set (the children
    // read so far stay).
    bool loadForPath(const QString& path, int type, const std::atomic<bool>* cancel = nullptr);

    int type() const { return type_; }
    void setType(int type) { type_ = type; }
    const QString& label() const { return name_; }
    // The folder that holds the entry.
    const QString& path() const { return base_; }
    // The entry's own path: its folder joined with its label.
    QString fullPath() const;
    fEntry* parent() const { return parent_; }
    // The entry's position among its parent's children; -1 for the root.
    int row() const;

    size_t childrenCount() const { return list_.size(); }
    // Throw std::out_of_range for a position outside the children.
    fEntry& childAtIndex(size_t index) const;
    void remove(size_t index);

private:
    QString name_;
    QString base_;
    int type_ = kFolder;
    fEntry* parent_ = nullptr;
    std::deque<std::unique_ptr<fEntry>> list_;
};

// Reads the tree of a folder off the main thread, so that a large folder
// never holds up the window: the snapshot arrives on the main thread with
// "arrived" when it is read. A new read drops the one before (its result
// never arrives); so does the reader's end.
class FolderReader : public QObject {
    Q_OBJECT
public:
    explicit FolderReader(QObject* parent = nullptr);
    ~FolderReader() override;
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // Starts reading the folder's tree with entries of type (as loadForPath);
    // an empty folder gives an empty tree at once (from the event loop).
    void read(const QString& folder, int type);
    // Whether a read has not arrived yet.
    bool reading() const { return reading_; }
    // Whether a reading thread of the process is still going (the process's
    // end then leaves it without running the static destructors under it).
    static bool anyGoing();

signals:
    // The tree of the last read; the receiver takes it.
    void arrived(std::shared_ptr<kvapp::fEntry> root);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<std::atomic<bool>> cancel_;  // the read going on
    unsigned generation_ = 0;
    bool reading_ = false;
};

// The folders the browser offers, with the radio-button group each belongs to.
struct FolderChoice {
    enum Group { kInvoices, kAnswers, kLogs };
    enum Which { kUnsentInvoices, kArchInvoices, kErrInvoices, kUnreadAnswers, kArchAnswers, kLogFiles };
    Which which;
    Group group;
    const char* suffix;  // appended to the work folder; null: the invoice folder itself
    int entryType;
};
const FolderChoice& FolderChoiceOf(FolderChoice::Which which);

// The folder to show for a choice; empty when the folder it builds on (the
// work folder or the invoice folder) is not known, so that nothing is shown
// rather than a folder of the file system's root.
QString FolderPathFor(const FolderChoice& choice, const QString& workDir, const QString& invoiceDir);

}  // namespace kvapp
