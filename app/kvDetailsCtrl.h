// The folder browser: the contents of one work folder as an outline, chosen
// with three groups of radio buttons (invoices: unsent, archived, refused;
// answers: unread, archived; the daily logs). A double click on a file opens
// it in the log viewer; the remove button moves the selected file to the
// Trash. The outline is a snapshot taken when a folder is chosen: read on a
// thread of its own (FolderReader), so that the window stays responsive with
// a large folder; the outline is empty until the snapshot arrives.
//
// Main thread only.
#pragma once

#include <QAbstractItemModel>
#include <QWidget>

#include <memory>

#include "app/FolderTree.h"

class QButtonGroup;
class QPushButton;
class QRadioButton;
class QTreeView;

namespace kvapp {

// The tree of entries as an outline of one column, the labels.
class FolderModel : public QAbstractItemModel {
public:
    explicit FolderModel(QObject* parent = nullptr);
    void setRoot(std::shared_ptr<fEntry> root);
    const fEntry& root() const { return *root_; }
    fEntry* entryOf(const QModelIndex& index) const;
    // Takes the entry out of the tree.
    void removeEntry(const QModelIndex& index);

    QModelIndex index(int row, int column, const QModelIndex& parent) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::shared_ptr<fEntry> root_;
};

}  // namespace kvapp

class kvDetailsCtrl : public QWidget {
    Q_OBJECT
public:
    explicit kvDetailsCtrl(QWidget* parent = nullptr);

    QTreeView* list() const { return list_; }
    kvapp::FolderModel* model() const { return model_; }
    QRadioButton* radio(kvapp::FolderChoice::Which which) const { return radios_[which]; }
    QPushButton* removeButton() const { return remove_; }
    // Whether the folder chosen last has not arrived yet.
    bool loading() const { return reader_->reading(); }

public slots:
    void showUnsentInvoices() { showFolder(kvapp::FolderChoice::kUnsentInvoices); }
    void showArchInvoices() { showFolder(kvapp::FolderChoice::kArchInvoices); }
    void showErrInvoices() { showFolder(kvapp::FolderChoice::kErrInvoices); }
    void showUnreadAnswers() { showFolder(kvapp::FolderChoice::kUnreadAnswers); }
    void showArchAnswers() { showFolder(kvapp::FolderChoice::kArchAnswers); }
    void showLogs() { showFolder(kvapp::FolderChoice::kLogFiles); }
    void remove();
    // Opens the entry's file in the log viewer (files only).
    void open(const QModelIndex& index);

signals:
    // The snapshot of the folder chosen last is shown.
    void folderShown();

private:
    void showFolder(kvapp::FolderChoice::Which which);
    void clearGroup(QButtonGroup* group);

    kvapp::FolderModel* model_;
    kvapp::FolderReader* reader_;
    QTreeView* list_;
    QButtonGroup* groups_[3];
    QRadioButton* radios_[6];
    QPushButton* remove_;
};
