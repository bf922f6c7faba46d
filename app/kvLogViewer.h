// The log viewer: a daily message log of the engine as a table, one row per
// message, or only the messages about one invoice or answer file (document
// type "kvInvoiceLog": that file's rows of the log of the day named by the
// folder that holds it). The file is read once, when the document opens.
//
// kvDocumentController opens documents, one window each: files ending in
// ".log" as whole logs, every other file as "kvInvoiceLog".
//
// Main thread only.
#pragma once

#include <QAbstractTableModel>
#include <QWidget>

#include <vector>

#include "app/DailyLog.h"

class QTableView;

namespace kvapp {

class LogEntriesModel : public QAbstractTableModel {
public:
    explicit LogEntriesModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}
    void setEntries(std::vector<LogEntry> entries);
    const std::vector<LogEntry>& entries() const { return entries_; }

    int rowCount(const QModelIndex& parent) const override;
    int columnCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<LogEntry> entries_;
};

}  // namespace kvapp

class kvLogViewer : public QWidget {
    Q_OBJECT
public:
    explicit kvLogViewer(QWidget* parent = nullptr);

    // Fills the table from the document at path of the given type; true also
    // when nothing could be read (the table is then empty).
    bool readFromFile(const QString& path, const QString& type);

    const kvapp::LogEntriesModel& entries() const { return *model_; }
    QTableView* table() const { return table_; }

private:
    kvapp::LogEntriesModel* model_;
    QTableView* table_;
};

class kvDocumentController : public QObject {
    Q_OBJECT
public:
    static kvDocumentController& shared();
    // Opens the file in a new viewer window and shows it; the window.
    kvLogViewer* openDocument(const QString& path);
    // The viewer windows open now.
    QList<kvLogViewer*> documents() const;

signals:
    void documentOpened(kvLogViewer* viewer);
};
