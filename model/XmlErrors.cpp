/*
 * Turns the error callbacks of libxml2 and libxslt into ERROR records of the log. Structured
 * errors arrive whole and are recorded at once, while generic ones arrive in printf-style pieces
 * and are joined per thread until a line ends. Both paths meet in Record, which adds the thread's
 * document name and shortens the addresses that ReportedUri noted earlier on the same thread. An
 * address must therefore pass through ReportedUri before the library reports it.
 */
#include "model/XmlErrors.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <libxslt/xsltutils.h>

#include "foundation/Log.h"
#include "foundation/LogRedact.h"

namespace dorvel {
namespace kolvan {

namespace {

thread_local std::string t_document;
// Text of the generic channels up to the next line end.
thread_local std::string t_pending;

constexpr size_t kMaxLine = 2048;

// The addresses that the thread's guards named last (ReportedUri).
thread_local std::vector<std::string> t_reported;
// Bounds the list, since Record searches each line for every kept address.
constexpr size_t kReportedKept = 16;

void Record(const char* source, const std::string& text) {
    std::string line = "[" + std::string(source) + "][" + (t_document.empty() ? "-" : t_document) + "] " + text;
    // Longer ones first, so that one that holds another is replaced whole.
    std::vector<std::string> reported = t_reported;
    // Sorts the copy, because the order of t_reported itself decides which address is dropped
    // next.
    std::stable_sort(reported.begin(), reported.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& uri : reported) {
        const std::string shown = common::UriForLog(uri);
        // The search resumes behind the inserted text, so a shown form that still contains the
        // address cannot loop forever.
        for (size_t at = line.find(uri); at != std::string::npos; at = line.find(uri, at + shown.size()))
            line.replace(at, uri.size(), shown);
    }
    ::dorvel::log::LogMessage("xml_errors.cpp", __LINE__, ::dorvel::log::kError,
                              *::dorvel::log::Logger::getLogger())
            .stream()
        << common::UrlsForLog(line);
}

void Generic(const char* source, const char* format, va_list args) {
    char buffer[1024];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n <= 0) return;
    // vsnprintf returns the untruncated length: for a 1500-character message n is 1500, but the
    // buffer holds 1023 characters and the terminator.
    t_pending.append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                                     : sizeof buffer - 1);
    size_t end;
    while ((end = t_pending.find('\n')) != std::string::npos) {
        if (end > 0) Record(source, t_pending.substr(0, end));
        t_pending.erase(0, end + 1);
    }
    // Text without a line end is flushed once it passes the limit: pieces of 1023 characters reach
    // 2046, then 3069, and are recorded.
    if (t_pending.size() > kMaxLine) {
        Record(source, t_pending);
        t_pending.clear();
    }
}

void XmlGeneric(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Generic("libxml2", format, args);
    va_end(args);
}

void XsltGeneric(void*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Generic("libxslt", format, args);
    va_end(args);
}

void XmlStructured(void*, xmlErrorPtr error) {
    if (!error) return;
    std::string text = "line " + std::to_string(error->line) + ": ";
    if (error->message) text += error->message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Record("libxml2", text);
}

}  // namespace

XmlErrorDocument::XmlErrorDocument(const std::string& name) : previous_(t_document) {
    t_document = name;
}

XmlErrorDocument::~XmlErrorDocument() { t_document = previous_; }

// Leaves previous_ alone, so the enclosing object's destructor still restores the earlier name.
void XmlErrorDocument::Name(const std::string& name) { t_document = name; }

std::string XmlErrorDocument::Current() { return t_document; }

std::string ReportedUri(const std::string& uri) {
    if (!uri.empty()) {
        auto kept = std::find(t_reported.begin(), t_reported.end(), uri);
        // Erasing a repeated address first moves it to the newest place and keeps a full list from
        // dropping another.
        if (kept != t_reported.end()) t_reported.erase(kept);
        if (t_reported.size() == kReportedKept) t_reported.erase(t_reported.begin());
        t_reported.push_back(uri);
    }
    return common::UriForLog(uri);
}

void InstallXmlErrorLog() {
    xmlSetStructuredErrorFunc(nullptr, XmlStructured);
    // The xmlThrDef calls set the defaults for new threads; the plain setters cover the calling
    // thread.
    xmlThrDefSetStructuredErrorFunc(nullptr, XmlStructured);
    xmlSetGenericErrorFunc(nullptr, XmlGeneric);
    xmlThrDefSetGenericErrorFunc(nullptr, XmlGeneric);
    xsltSetGenericErrorFunc(nullptr, XsltGeneric);
}

}  // namespace kolvan
}  // namespace dorvel
