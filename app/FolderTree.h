// The folder browser's tree: a snapshot of one work folder, taken when the
// user chooses it, and the folders the browser offers.
//
// Each folder's entries are sorted by name and shown in reverse, so that the
// day folders ("YYYY-MM-DD") and daily logs come newest first. Names beginning
// with '.' are left out. A symbolic link is never followed into: a link to a
// folder shows as a folder without contents (a link loop cannot hang the
// outline), any other link as a file.
//
// Main thread only.
#pragma once

#include <QString>

#include <deque>
#include <memory>

namespace kvapp {

class fEntry {
public:
    enum Type { kFolder = 0, kDailyLog = 1, kDocument = 2 };

    fEntry() = default;
    fEntry(const QString& label, const QString& path, int type = kFolder);

    // Fills the children from the folder at path (recursively), each with type
    // (folders get type 0); false when path is no existing folder.
    bool loadForPath(const QString& path, int type);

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
