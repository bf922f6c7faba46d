#include "app/kvDetailsCtrl.h"

#include <QButtonGroup>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/Strings.h"
#include "app/kvEventHandler.h"
#include "app/kvLogViewer.h"

namespace kvapp {

FolderModel::FolderModel(QObject* parent) : QAbstractItemModel(parent), root_(std::make_shared<fEntry>()) {}

void FolderModel::setRoot(std::shared_ptr<fEntry> root) {
    beginResetModel();
    root_ = std::move(root);
    endResetModel();
}

// The invalid index stands for the root, so callers get the root entry for it and must test the
// index themselves where the root is not meant.
fEntry* FolderModel::entryOf(const QModelIndex& index) const {
    return index.isValid() ? static_cast<fEntry*>(index.internalPointer()) : root_.get();
}

void FolderModel::removeEntry(const QModelIndex& index) {
    fEntry* entry = entryOf(index);
    fEntry* holder = entry ? entry->parent() : nullptr;
    if (!index.isValid() || !holder) return;
    // The row is read while the entry is still in its holder, since both the announcement to the
    // views and the removal need it.
    const int row = entry->row();
    beginRemoveRows(index.parent(), row, row);
    holder->remove(size_t(row));
    endRemoveRows();
}

QModelIndex FolderModel::index(int row, int column, const QModelIndex& parent) const {
    const fEntry* holder = entryOf(parent);
    // The negative test comes before the cast, as a negative row would turn into a huge unsigned
    // number.
    if (column != 0 || row < 0 || size_t(row) >= holder->childrenCount()) return QModelIndex();
    return createIndex(row, 0, &holder->childAtIndex(size_t(row)));
}

QModelIndex FolderModel::parent(const QModelIndex& child) const {
    const fEntry* entry = entryOf(child);
    // Entries directly under the root report no parent, because the root itself is never shown as
    // a row. For a file inside the third top-level folder, the result is row 2 with that folder's
    // pointer.
    if (!child.isValid() || !entry->parent() || entry->parent() == root_.get()) return QModelIndex();
    fEntry* holder = entry->parent();
    return createIndex(holder->row(), 0, holder);
}

int FolderModel::rowCount(const QModelIndex& parent) const {
    // By Qt's convention only column 0 has children.
    if (parent.column() > 0) return 0;
    return int(entryOf(parent)->childrenCount());
}

int FolderModel::columnCount(const QModelIndex&) const { return 1; }

QVariant FolderModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return QVariant();
    return entryOf(index)->label();
}

Qt::ItemFlags FolderModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

}  // namespace kvapp

using kvapp::FolderChoice;

kvDetailsCtrl::kvDetailsCtrl(QWidget* parent) : QWidget(parent) {
    struct Radio {
        FolderChoice::Which which;
        const char* label;
    };
    static const Radio kRadios[] = {
        {FolderChoice::kUnsentInvoices, "Nicht gesendet"}, {FolderChoice::kArchInvoices, "Archiviert"},
        {FolderChoice::kErrInvoices, "Fehlerhaft"},        {FolderChoice::kUnreadAnswers, "Ungelesen"},
        {FolderChoice::kArchAnswers, "Archiviert"},        {FolderChoice::kLogFiles, "Tagesprotokolle"},
    };
    static const char* const kGroupTitles[] = {"Rechnungen", "Antworten", "Protokolle"};

    auto* groupsRow = new QHBoxLayout;
    QVBoxLayout* boxes[3];
    for (int g = 0; g < 3; ++g) {
        auto* box = new QGroupBox(kvapp::Localized(kGroupTitles[g]), this);
        boxes[g] = new QVBoxLayout(box);
        groups_[g] = new QButtonGroup(this);
        groupsRow->addWidget(box);
    }
    for (const Radio& r : kRadios) {
        const FolderChoice& choice = kvapp::FolderChoiceOf(r.which);
        auto* radio = new QRadioButton(kvapp::Localized(r.label), this);
        radios_[r.which] = radio;
        groups_[choice.group]->addButton(radio);
        boxes[choice.group]->addWidget(radio);
        const FolderChoice::Which which = r.which;
        connect(radio, &QRadioButton::clicked, this, [this, which] { showFolder(which); });
    }
    for (QVBoxLayout* box : boxes) box->addStretch(1);

    model_ = new kvapp::FolderModel(this);
    reader_ = new kvapp::FolderReader(this);
    connect(reader_, &kvapp::FolderReader::arrived, this, [this](std::shared_ptr<kvapp::fEntry> root) {
        model_->setRoot(std::move(root));
        emit folderShown();
    });
    list_ = new QTreeView(this);
    list_->setModel(model_);
    list_->setHeaderHidden(true);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setExpandsOnDoubleClick(false);
    connect(list_, &QTreeView::doubleClicked, this, &kvDetailsCtrl::open);

    remove_ = new QPushButton(kvapp::Localized("In den Papierkorb"), this);
    connect(remove_, &QPushButton::clicked, this, &kvDetailsCtrl::remove);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(groupsRow);
    layout->addWidget(list_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(remove_);
    layout->addLayout(buttons);
}

void kvDetailsCtrl::clearGroup(QButtonGroup* group) {
    // An exclusive group refuses to uncheck its checked button, so exclusivity is lifted for the
    // loop and then restored.
    group->setExclusive(false);
    for (QAbstractButton* b : group->buttons()) b->setChecked(false);
    group->setExclusive(true);
}

void kvDetailsCtrl::showFolder(FolderChoice::Which which) {
    const FolderChoice& choice = kvapp::FolderChoiceOf(which);
    for (int g = 0; g < 3; ++g)
        if (g != choice.group) clearGroup(groups_[g]);
    radios_[which]->setChecked(true);
    const QString folder =
        kvapp::FolderPathFor(choice, kvapp::kvText(kvGetWorkDirectory), kvapp::kvText(kvGetInputDirectory));
    // The folder before goes at once; the new one follows when it is read.
    model_->setRoot(std::make_shared<kvapp::fEntry>());
    reader_->read(folder, choice.entryType);
}

void kvDetailsCtrl::open(const QModelIndex& index) {
    const kvapp::fEntry* entry = model_->entryOf(index);
    if (!index.isValid() || !entry) return;
    if (entry->type() == kvapp::fEntry::kDailyLog || entry->type() == kvapp::fEntry::kDocument)
        kvDocumentController::shared().openDocument(entry->fullPath());
}

void kvDetailsCtrl::remove() {
    const QModelIndex index = list_->currentIndex();
    // The current index can outlast its selection, so an entry the user has deselected is not
    // removed.
    if (!index.isValid() || !list_->selectionModel()->isSelected(index)) return;
    const kvapp::fEntry* entry = model_->entryOf(index);
    // When the move fails, the entry stays in the outline. The path is needed before removeEntry,
    // which takes the entry out of the tree.
    if (!QFile::moveToTrash(entry->fullPath())) return;
    model_->removeEntry(index);
}
