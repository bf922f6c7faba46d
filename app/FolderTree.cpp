/*
 * Reads a folder into a tree of entries and works out which folder to read. FolderChoiceOf gives
 * the table row for a choice, FolderPathFor turns it into a path, and loadForPath fills an entry
 * from that path, calling itself for subfolders. Each entry owns its children and they point back
 * to it, which is what row() relies on. The tree does not follow later changes on disk.
 */
#include "app/FolderTree.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <algorithm>
#include <stdexcept>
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
    // Destroys the child with its whole subtree; references to them end here, and the rows after
    // it move up by one.
    list_.erase(list_.begin() + std::ptrdiff_t(index));
}

// Children are added to those already there, so load into a fresh entry. The result also tells the
// recursion whether a name is a folder.
bool fEntry::loadForPath(const QString& path, int type) {
    const QFileInfo folder(path);
    if (!folder.exists() || !folder.isDir()) return false;

    std::vector<QString> names;
    // QDir::System is needed for broken symbolic links to be listed; the hidden names let in here
    // are dropped by the dot test below.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QString name = it.fileName();
        if (!name.startsWith(u'.')) names.push_back(name);
    }
    std::sort(names.begin(), names.end());

    const QDir dir(path);
    for (const QString& name : names) {
        auto child = std::make_unique<fEntry>(name, path, type);
        // The children keep this address, so an entry must not be moved or copied once it is
        // loaded.
        child->parent_ = this;
        const QString childPath = dir.filePath(name);
        const QFileInfo info(childPath);
        // Tested before the recursion, because QFileInfo::isDir follows links and loadForPath
        // would enter the target.
        if (info.isSymLink()) {
            if (info.isDir()) child->setType(kFolder);
        } else if (child->loadForPath(childPath, type)) {
            child->setType(kFolder);
        }
        // Adding at the front reverses the ascending sort: a, b, c becomes c, b, a.
        list_.push_front(std::move(child));
    }
    return true;
}

const FolderChoice& FolderChoiceOf(FolderChoice::Which which) {
    // Indexed by the enum value, so the rows must stay in the order of FolderChoice::Which.
    static const FolderChoice kChoices[] = {
        {FolderChoice::kUnsentInvoices, FolderChoice::kInvoices, nullptr, fEntry::kDocument},
        {FolderChoice::kArchInvoices, FolderChoice::kInvoices, "/archive", fEntry::kDocument},
        {FolderChoice::kErrInvoices, FolderChoice::kInvoices, "/err", fEntry::kDocument},
        {FolderChoice::kUnreadAnswers, FolderChoice::kAnswers, "/responses", fEntry::kDocument},
        {FolderChoice::kArchAnswers, FolderChoice::kAnswers, "/responses-archive", fEntry::kDocument},
        {FolderChoice::kLogFiles, FolderChoice::kLogs, "/logs", fEntry::kDailyLog},
    };
    return kChoices[which];
}

QString FolderPathFor(const FolderChoice& choice, const QString& workDir, const QString& invoiceDir) {
    if (!choice.suffix) return invoiceDir.isEmpty() ? QString() : QDir::cleanPath(invoiceDir);
    if (workDir.isEmpty()) return QString();
    // The suffixes begin with a slash, and cleanPath removes a doubled one: "/w/" and "/logs" give
    // "/w/logs".
    return QDir::cleanPath(workDir + QString::fromLatin1(choice.suffix));
}

}  // namespace kvapp
