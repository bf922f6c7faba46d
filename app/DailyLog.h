// Reading the engine's daily message logs for the log viewer.
//
// A daily log ("<work folder>/logs/YYYY-MM-DD.log") holds ISO-8859-1 lines:
// "KVQ: " and the library version each time the engine opened the file, and
// one line per message "time|level|class|origin|code|subject|text". The text
// runs to the end of the line (it may hold '|' itself); empty fields are
// fields. Lines of any length are read; a line with fewer than seven fields is
// no message and is skipped.
#pragma once

#include <QString>

#include <cstdint>
#include <string_view>
#include <vector>

namespace kvapp {

struct LogEntry {
    int64_t time = 0;  // seconds since 1970-01-01 00:00 UTC
    int level = 0;
    int cls = 0;
    int origin = 0;
    int number = 0;  // the message's code
    QString file;
    QString text;
};

// One line without its line end; false when it is no message line.
bool ParseLogLine(std::string_view line, LogEntry& entry);

// Every message of the file in file order; with a filter (not null) only those
// whose file field equals it as the engine writes a field (every '|' and
// control character a blank). A file that cannot be read gives no entries.
std::vector<LogEntry> ReadDailyLog(const QString& path, const QString& filter = QString());

// The log to read for a document: a daily log itself, or, for an invoice or
// answer file (document type "kvInvoiceLog"), the work folder's log of the day
// named by the folder that holds it, filtered by the file's name.
struct LogSource {
    QString path;
    QString filter;  // null: no filter
};
inline constexpr char kInvoiceLogType[] = "kvInvoiceLog";
inline constexpr char kDailyLogType[] = "kvDailyLog";
LogSource LogSourceFor(const QString& documentPath, const QString& documentType, const QString& workDir);
// The document type of a file: "kvDailyLog" for files ending in ".log", else
// "kvInvoiceLog".
QString DocumentTypeFor(const QString& path);

// The text of one cell of the log viewer's table, by column identifier:
// 0 time (local "HH:MM:SS"), 1 level, 2 class, 3 origin (localised names,
// "????" outside the known values), 4 number, 5 file, 6 text; any other
// identifier "Invalid fieldID".
QString LogCellText(const LogEntry& entry, int column);

}  // namespace kvapp
