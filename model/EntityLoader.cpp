#include "model/EntityLoader.h"

#include <climits>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/uri.h>

#include "foundation/Handles.h"
#include "foundation/Log.h"
#include "model/DocumentLoader.h"
#include "model/XmlErrors.h"

namespace dorvel {
namespace kolvan {

namespace {

// The folders whose files may be read, canonical, each ending in '/'.
std::mutex& FoldersMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& Folders() {
    // Allocated once and not deleted, so a parse that still runs during process exit finds the
    // list intact.
    static auto* folders = new std::vector<std::string>();
    return *folders;
}

// The canonical absolute path (links resolved); empty when it names nothing.
std::string Canonical(const std::string& path) {
    // With a null buffer realpath allocates the result itself, hence the free below.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::string();
    std::string result(real);
    std::free(real);
    return result;
}

// The scheme of a URI in lower case ("" for a path or a relative name).
std::string SchemeOf(const std::string& uri) {
    size_t i = 0;
    while (i < uri.size()) {
        const char c = uri[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // Digits, '+', '-' and '.' count only after a first letter, so "1a:b" has no scheme.
        if (!alpha && !(i > 0 && other)) break;
        ++i;
    }
    if (i == 0 || i >= uri.size() || uri[i] != ':') return std::string();
    std::string scheme = uri.substr(0, i);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme;
}

// The path of a "file:" URI, escapes undone, as libxml2's file handler reads
// it: "file://localhost/p", "file:///p" and "file:/p" name "/p". Empty when the
// URI names no absolute path (another host, a relative path).
std::string FilePath(const std::string& uri) {
    // Requires a URI whose scheme SchemeOf found to be "file"; in whatever case, that prefix is
    // five characters.
    std::string rest = uri.substr(5);  // after "file:"
    if (rest.compare(0, 11, "//localhost") == 0) rest.erase(0, 11);
    else if (rest.compare(0, 3, "///") == 0) rest.erase(0, 2);
    else if (rest.compare(0, 2, "//") == 0) return std::string();  // a host
    // Also catches a host that merely begins with localhost: "//localhostx/p" has become "x/p" by
    // now.
    if (rest.empty() || rest[0] != '/') return std::string();
    // Cut before unescaping, so that an escaped %3F or %23 stays part of the file name.
    const size_t end = rest.find_first_of("?#");
    if (end != std::string::npos) rest.erase(end);
    const common::XmlCharHandle unescaped(
        reinterpret_cast<xmlChar*>(xmlURIUnescapeString(rest.c_str(), 0, nullptr)));
    return unescaped ? std::string(reinterpret_cast<const char*>(unescaped.get())) : std::string();
}

bool WithinAllowedFolder(const std::string& canonical) {
    std::lock_guard<std::mutex> lock(FoldersMutex());
    // The closing '/' of each entry keeps "/a/b/" from matching "/a/bc/x".
    for (const std::string& folder : Folders())
        if (canonical.compare(0, folder.size(), folder) == 0) return true;
    return false;
}

// The record names the URI without its user information, query and fragment:
// a document's reference may carry a patient's data.
xmlParserInputPtr Refuse(const char* what, const std::string& uri, const char* reason) {
    KV_ERROR << "[ExternalEntityLoader][" << what << " " << ReportedUri(uri) << " refused: " << reason
             << "]";
    return nullptr;
}

xmlParserInputPtr SafeEntityLoader(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
    if (!url) return Refuse("public identifier", id ? id : "", "no address to read");
    const std::string uri(url);
    if (uri.empty()) return Refuse("address", uri, "empty");
    std::string open = uri;
    const std::string scheme = SchemeOf(uri);
    if (!scheme.empty() && scheme != "file") {
        return Refuse("address", uri, "a network address or a scheme other than file");
    } else if (!scheme.empty() || uri[0] == '/') {
        const std::string path = scheme.empty() ? uri : FilePath(uri);
        const std::string canonical = path.empty() ? std::string() : Canonical(path);
        // A file that does not exist has no canonical path and is refused here too, with the same
        // message.
        if (canonical.empty() || !WithinAllowedFolder(canonical))
            return Refuse("file", uri, "outside the configuration's package and the bundle's resources");
        // Open the very path that was compared, with links and ".." already resolved, not the
        // spelling that came in.
        open = canonical;
    } else if (!RefDocumentLoader::Serves(url)) {
        // libxml2 would read it from the working folder.
        return Refuse("document", uri, "not a document of the configuration's package");
    }
    return ctxt ? xmlNewInputFromFile(ctxt, open.c_str()) : nullptr;
}

}  // namespace

void InstallExternalEntityLoader(const std::string& resourceFolder) {
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(SafeEntityLoader);
    });
    if (resourceFolder.empty()) return;
    std::string canonical = Canonical(resourceFolder);
    if (canonical.empty()) {
        KV_WARN << "[InstallExternalEntityLoader][resource folder " << resourceFolder
                << " not found: none of its files can be read]";
        return;
    }
    // WithinAllowedFolder compares bare prefixes and relies on this slash; the root folder already
    // ends in one.
    if (canonical.back() != '/') canonical += '/';
    std::lock_guard<std::mutex> lock(FoldersMutex());
    // Repeated calls with one folder, even spelled differently, leave a single entry.
    for (const std::string& folder : Folders())
        if (folder == canonical) return;
    Folders().push_back(canonical);
}

}  // namespace kolvan
}  // namespace dorvel
