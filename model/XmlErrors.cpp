/*
 * Turns reports of libxml2 and libxslt into log records that carry the library's name and the
 * calling thread's document name. Structured errors arrive whole and go straight to Record. The
 * printf-style channels may deliver a message in pieces, so Generic collects them in a per-thread
 * buffer until a line end completes a record. XmlErrorDocument objects nest like a stack on their
 * thread, and the innermost name is the one reported.
 */
#include "model/XmlErrors.h"

#include <cstdarg>
#include <cstdio>

#include <libxml/globals.h>
#include <libxml/xmlerror.h>
#include <libxslt/xsltutils.h>

#include "foundation/Log.h"

namespace dorvel {
namespace kolvan {

namespace {

thread_local std::string t_document;
// Text of the generic channels up to the next line end.
thread_local std::string t_pending;

constexpr size_t kMaxLine = 2048;

void Record(const char* source, const std::string& text) {
    ::dorvel::log::LogMessage("xml_errors.cpp", __LINE__, ::dorvel::log::kError,
                              *::dorvel::log::Logger::getLogger())
            .stream()
        << "[" << source << "][" << (t_document.empty() ? "-" : t_document) << "] " << text;
}

void Generic(const char* source, const char* format, va_list args) {
    char buffer[1024];
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n <= 0) return;
    // vsnprintf returns the untruncated length: for a message of 1500 characters n is 1500, but
    // the buffer holds 1023 and the terminator.
    t_pending.append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                                     : sizeof buffer - 1);
    size_t end;
    while ((end = t_pending.find('\n')) != std::string::npos) {
        if (end > 0) Record(source, t_pending.substr(0, end));
        t_pending.erase(0, end + 1);
    }
    // Text that gets no line end is flushed here, or the buffer would grow without limit.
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

void XmlErrorDocument::Name(const std::string& name) { t_document = name; }

std::string XmlErrorDocument::Current() { return t_document; }

void InstallXmlErrorLog() {
    xmlSetStructuredErrorFunc(nullptr, XmlStructured);
    // The call above sets the handler for the current thread; this one sets the default that later
    // threads start with.
    xmlThrDefSetStructuredErrorFunc(nullptr, XmlStructured);
    xmlSetGenericErrorFunc(nullptr, XmlGeneric);
    xmlThrDefSetGenericErrorFunc(nullptr, XmlGeneric);
    xsltSetGenericErrorFunc(nullptr, XsltGeneric);
}

}  // namespace kolvan
}  // namespace dorvel
