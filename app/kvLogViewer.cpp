/*
 * Turns a log file into rows held in memory and shows them in a read-only table window.
 * openDocument derives the type from the path, readFromFile resolves path and type to a source and
 * a filter, and the entries read from there replace the model's whole vector, from which the view
 * then asks for single cells. No list of open windows is kept: documents() finds them among the
 * application's top-level widgets.
 */
#include "app/kvLogViewer.h"

#include <QApplication>
#include <QFileInfo>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

#include "app/Strings.h"
#include "app/kvEventHandler.h"

namespace kvapp {

void LogEntriesModel::setEntries(std::vector<LogEntry> entries) {
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

int LogEntriesModel::rowCount(const QModelIndex& parent) const {
    // A valid parent asks for the children of a cell; the table is flat, so these are 0.
    return parent.isValid() ? 0 : int(entries_.size());
}

int LogEntriesModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 7; }

QVariant LogEntriesModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || size_t(index.row()) >= entries_.size()) return QVariant();
    return LogCellText(entries_[size_t(index.row())], index.column());
}

QVariant LogEntriesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The order is that of the column numbers passed to LogCellText, and the count must match
    // columnCount's 7.
    static const char* const kTitles[] = {"Zeit", "Stufe", "Klasse", "Herkunft", "Nummer", "Datei", "Text"};
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= 7) return QVariant();
    return Localized(kTitles[section]);
}

Qt::ItemFlags LogEntriesModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

}  // namespace kvapp

kvLogViewer::kvLogViewer(QWidget* parent) : QWidget(parent) {
    model_ = new kvapp::LogEntriesModel(this);
    table_ = new QTableView(this);
    table_->setModel(model_);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->hide();
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setWordWrap(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(table_);
    resize(900, 500);
}

bool kvLogViewer::readFromFile(const QString& path, const QString& type) {
    // Only the invoice type needs the work directory, so other types do not ask the framework for
    // it.
    const QString workDir =
        type == QLatin1String(kvapp::kInvoiceLogType) ? kvapp::kvText(kvGetWorkDirectory) : QString();
    const kvapp::LogSource source = kvapp::LogSourceFor(path, type, workDir);
    // An empty source path means there is nothing to read; the model is then still reset, so that
    // no earlier rows stay behind.
    model_->setEntries(source.path.isEmpty() ? std::vector<kvapp::LogEntry>()
                                             : kvapp::ReadDailyLog(source.path, source.filter));
    // A "[*]" in a file name is text, not the title's placeholder.
    setWindowTitle(QFileInfo(path).fileName().replace(QStringLiteral("[*]"), QStringLiteral("[*][*]")));
    return true;
}

kvDocumentController& kvDocumentController::shared() {
    static kvDocumentController controller;
    return controller;
}

kvLogViewer* kvDocumentController::openDocument(const QString& path) {
    auto* viewer = new kvLogViewer;
    // The window has no parent and deletes itself on close, so the returned pointer is valid only
    // until then.
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->readFromFile(path, kvapp::DocumentTypeFor(path));
    viewer->show();
    viewer->raise();
    emit documentOpened(viewer);
    return viewer;
}

QList<kvLogViewer*> kvDocumentController::documents() const {
    QList<kvLogViewer*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* v = qobject_cast<kvLogViewer*>(w)) out << v;
    return out;
}
