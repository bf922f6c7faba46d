/*
 * Turns the bytes of a message log into entries, and entries into table text. LogSourceFor picks
 * the file to open and the name to filter by, in the form ReadDailyLog takes them. ReadDailyLog
 * has ParseLogLine cut each line into fields and keeps the entries that pass the filter;
 * LogCellText renders an entry one column at a time. Nothing is kept between calls.
 */
#include "app/DailyLog.h"

#include <QDir>
#include <QFileInfo>

#include <ctime>
#include <fstream>
#include <string>

#include "app/Strings.h"
#include "macosx/kvInterface.h"

namespace kvapp {
namespace {

// A decimal number with an optional sign at the start of field; 0 when the
// field does not begin with one. Digits beyond 64 bits wrap, so that a code
// written unsigned ("%lu" of a negative code) reads back as that code.
int64_t LeadingNumber(std::string_view field) {
    size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
    // Unsigned arithmetic wraps on overflow, where signed would be undefined. 18446744073709551611
    // fills all 64 bits and is returned as -5.
    uint64_t value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) value = value * 10 + uint64_t(field[i] - '0');
    if (negative) value = ~value + 1;
    return int64_t(value);
}

// A file name as the engine writes it into a field of the log: '|' and the
// control characters (U+0000 to U+001F, U+007F to U+009F) as blanks.
QString AsLogged(QString name) {
    for (QChar& c : name)
        if (c == QLatin1Char('|') || c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F))
            c = QLatin1Char(' ');
    return name;
}

QString FromLatin1(std::string_view bytes) { return QString::fromLatin1(bytes.data(), qsizetype(bytes.size())); }

// The identifiers of the C interface's values, whose display names the
// strings tables give.
struct Named {
    int32_t value;
    const char* name;
};
const Named kLevels[] = {{mlDebug, "mlDebug"}, {mlInfo, "mlInfo"}, {mlWarning, "mlWarning"},
                         {mlError, "mlError"}, {mlFatal, "mlFatal"}};
const Named kClasses[] = {{mcSystem, "mcSystem"}, {mcAsas, "mcAsas"}, {mcModule, "mcModule"}, {mcCount, "mcCount"}};
const Named kOrigins[] = {{moPReader, "moPReader"},       {moPChecker, "moPChecker"},
                          {moPAnonymizer, "moPAnonymizer"}, {moPEncrypter, "moPEncrypter"},
                          {moPSender, "moPSender"},       {moVCReceiver, "moVCReceiver"},
                          {moVCChecker, "moVCChecker"},   {moPDownloader, "moPDownloader"},
                          {moPWriter, "moPWriter"}};

template <size_t N>
QString NameOf(const Named (&names)[N], int value) {
    for (const Named& n : names)
        if (n.value == value) return Localized(n.name);
    return QStringLiteral("????");
}

}  // namespace

bool ParseLogLine(std::string_view line, LogEntry& entry) {
    if (line.substr(0, 5) == "KVQ: ") return false;
    std::string_view fields[7];
    size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        const size_t bar = line.find('|', start);
        // The fields are gathered first and entry is written only once the split has succeeded, so
        // a rejected line leaves it untouched.
        if (bar == std::string_view::npos) return false;
        fields[i] = line.substr(start, bar - start);
        start = bar + 1;
    }
    // Takes everything after the sixth bar: "9|1|2|0|5|a.xml|x|y" gives the file "a.xml" and the
    // text "x|y".
    fields[6] = line.substr(start);
    entry.time = LeadingNumber(fields[0]);
    entry.level = int(LeadingNumber(fields[1]));
    entry.cls = int(LeadingNumber(fields[2]));
    entry.origin = int(LeadingNumber(fields[3]));
    // Keeps the low 32 bits and reads them as signed, so a code of -5 is recovered whether it was
    // printed as -5, 4294967291 or 18446744073709551611.
    entry.number = int(int32_t(uint32_t(uint64_t(LeadingNumber(fields[4])))));
    entry.file = FromLatin1(fields[5]);
    entry.text = FromLatin1(fields[6]);
    return true;
}

std::vector<LogEntry> ReadDailyLog(const QString& path, const QString& filter) {
    std::vector<LogEntry> entries;
    std::ifstream in(QFile::encodeName(path).toStdString(), std::ios::binary);
    if (!in) return entries;
    // The filter is blanked the way the logged names are: "a|b.xml" is looked for as "a b.xml".
    // Null stays null, since it means no filter.
    const QString wanted = filter.isNull() ? filter : AsLogged(filter);
    std::string line;
    LogEntry entry;
    while (std::getline(in, line)) {
        std::string_view view(line);
        // getline removes only the '\n'; a '\r' before it would otherwise end up in the text
        // field.
        if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
        if (!ParseLogLine(view, entry)) continue;
        if (!wanted.isNull() && entry.file != wanted) continue;
        entries.push_back(std::move(entry));
        entry = LogEntry();
    }
    return entries;
}

QString DocumentTypeFor(const QString& path) {
    return QFileInfo(path).suffix() == QLatin1String("log") ? QString::fromLatin1(kDailyLogType)
                                                             : QString::fromLatin1(kInvoiceLogType);
}

LogSource LogSourceFor(const QString& documentPath, const QString& documentType, const QString& workDir) {
    if (documentType != QLatin1String(kInvoiceLogType)) return {documentPath, QString()};
    const QFileInfo document(documentPath);
    // The last component of the containing folder: for "/in/D/a.xml" the day is "D" and the log is
    // "logs/D.log" under the work folder.
    const QString day = QFileInfo(document.path()).fileName();
    QString filter = document.fileName();
    // A null filter would let every message of the day through, so a missing name is made
    // non-null.
    if (filter.isNull()) filter = QStringLiteral("");
    // Without a work folder or a day no log can be named; the empty path makes ReadDailyLog return
    // no entries.
    if (workDir.isEmpty() || day.isEmpty()) return {QString(), filter};
    return {QDir(workDir).filePath(QStringLiteral("logs/") + day + QStringLiteral(".log")), filter};
}

QString LogCellText(const LogEntry& entry, int column) {
    switch (column) {
        case 0: {
            const time_t t = time_t(entry.time);
            struct tm local {};
            char buffer[32] = "";
            // A time that localtime_r cannot convert skips strftime and leaves buffer as
            // initialised.
            if (localtime_r(&t, &local)) strftime(buffer, sizeof buffer, "%H:%M:%S", &local);
            return QString::fromLatin1(buffer);
        }
        case 1: return NameOf(kLevels, entry.level);
        case 2: return NameOf(kClasses, entry.cls);
        case 3: return NameOf(kOrigins, entry.origin);
        case 4: return QString::number(entry.number);
        case 5: return entry.file;
        case 6: return entry.text;
        default: return QStringLiteral("Invalid fieldID");
    }
}

}  // namespace kvapp
