// Where libxml2's and libxslt's own error reports go. A desktop application has
// no visible standard error: once installed, every report of either library
// becomes an ERROR record of the diagnostic log naming the document concerned.
//
// Threads: InstallXmlErrorLog once, on the thread that starts the core; it
// holds for that thread and every thread started later. A document name is
// per thread.
#pragma once

#include <string>

namespace dorvel {
namespace kolvan {

// Names the document that the calling thread parses, compiles or transforms
// while the object lives; the name before it comes back afterwards.
class XmlErrorDocument {
public:
    explicit XmlErrorDocument(const std::string& name);
    ~XmlErrorDocument();
    XmlErrorDocument(const XmlErrorDocument&) = delete;
    XmlErrorDocument& operator=(const XmlErrorDocument&) = delete;

    // Names the document for the calling thread's reports from now on, until
    // the next Name or the end of the innermost XmlErrorDocument around it.
    static void Name(const std::string& name);
    // The name the calling thread's reports carry now ("" when none is set).
    static std::string Current();

private:
    std::string previous_;
};

// An address that a document names (a reference that a guard refuses or
// resolves), in the form a record shows it (common::UriForLog: no user
// information, query or fragment). The calling thread's reports of libxml2 and
// libxslt that name the address as it stands show that form too; every report
// shows any URL in it without user information, query and fragment
// (common::UrlsForLog).
std::string ReportedUri(const std::string& uri);

// Routes libxml2's structured and generic error channels and libxslt's generic
// channel to the diagnostic log. Errors that a caller collects through its own
// structured handler (schema validation of an invoice) still go there only.
// The reports carry libxml2's message, never the text around the error.
void InstallXmlErrorLog();

}  // namespace kolvan
}  // namespace dorvel
