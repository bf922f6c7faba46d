#include "model/DocumentLoader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <libxml/catalog.h>
#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlschemastypes.h>

#include "foundation/Exception.h"
#include "foundation/Handles.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "model/Config.h"
#include "model/EntityLoader.h"
#include "model/XmlBounds.h"
#include "model/XmlDoc.h"
#include "model/XmlErrors.h"

namespace dorvel {
namespace kolvan {

using common::FileNotFoundException;

namespace {

// Reads the whole file; false when it cannot be opened or read or is no file.
bool ReadWholeFile(const std::string& path, std::string& text) {
    const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    text.clear();
    if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Guards the registrations, the configuration, init_ and this module's use of the
// configuration's schema cache; never held while a document is loaded or
// compiled (that opens further references on the same thread).
std::mutex& RefMutex() {
    static std::mutex m;
    return m;
}

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

bool IsSchemaName(const std::string& uri) {
    return Contains(uri.c_str(), ".xsd") || Contains(uri.c_str(), ".XSD");
}

// A URI with a scheme other than "file", such as http: or ftp:.
bool IsNetworkUri(const std::string& uri) {
    const size_t colon = uri.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = uri[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(i > 0 && other)) return false;
    }
    std::string scheme = uri.substr(0, colon);
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme != "file";
}

// An absolute path, or a "file:" URI with one.
bool IsAbsoluteFile(const std::string& uri) {
    if (!uri.empty() && uri[0] == '/') return true;
    return uri.size() > 6 && (uri.compare(0, 6, "file:/") == 0 || uri.compare(0, 6, "FILE:/") == 0);
}

// What fileOpen hands to libxml2: the document's text, or a refusal whose first
// read fails.
struct RefStream {
    std::string text;
    size_t position = 0;
    bool refused = false;
};

}  // namespace

// ---------------------------------------------------------------- file loader

std::string FileDocumentLoader::LoadDocument(const std::string& name) {
    KV_DEBUG << "FileDocumentLoader::LoadDocument ";
    common::Path path(base_path_, false);
    path.MakeDirectory();
    path.SetFileName(name);
    const std::string file = path.ToString();
    KV_DEBUG << "FileDocumentLoader::LoadDocument: file=" << file;
    std::string text;
    if (!ReadWholeFile(file, text))
        throw FileNotFoundException("FileDocumentLoader::LoadDocument: unable to read", file, 0);
    KV_DEBUG << "FileDocumentLoader::LoadDocument: successful loaded " << file;
    return text;
}

// ---------------------------------------------------------------- map loader

FileMapDocumentLoader::FileMapDocumentLoader(const std::map<std::string, std::string>& documents)
    : documents_(documents) {
    ::dorvel::log::LogMessage(__FILE__, __LINE__, ::dorvel::log::kDebug,
                              *::dorvel::log::Logger::getLogger())
        .log("[FileMapDocumentLoader::FileMapDocumentLoader][map size: %d]",
             static_cast<int>(documents_.size()));
}

std::string FileMapDocumentLoader::LoadDocument(const std::string& name) {
    auto it = documents_.find(name);
    return it == documents_.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------- references

std::vector<DocumentLoaderPtr> RefDocumentLoader::register_ref_doc_loader_;
std::weak_ptr<Config> RefDocumentLoader::config_;
bool RefDocumentLoader::init_ = false;
thread_local std::map<std::string, std::string> RefDocumentLoader::building_;

void RefDocumentLoader::Init(const std::weak_ptr<Config>& config) {
    InstallExternalEntityLoader(std::string());
    std::lock_guard<std::mutex> lock(RefMutex());
    if (!init_) {
        // The default handlers must be in place before ours, or libxml2 never
        // installs them. The catalogs and the built-in schema types are set up
        // here too: libxml2 does both lazily without a lock, so two threads that
        // compile their first schemas at the same moment deadlock on the
        // catalogs or build the types twice (one set is lost).
        xmlInitParser();
        xmlInitializeCatalog();
        xmlSchemaInitTypes();
        if (xmlRegisterInputCallbacks(fileMatch, fileOpen, fileRead, fileClose) < 0)
            throw common::RuntimeException("RefDocumentLoader::Init",
                                           "failed to register xmlRegisterInputCallbacks", 0);
        init_ = true;
    }
    config_ = config;
}

void RefDocumentLoader::CleanRegisterRefDocLoaders() {
    std::lock_guard<std::mutex> lock(RefMutex());
    register_ref_doc_loader_.clear();
}

void RefDocumentLoader::RegisterRefDocLoader(const DocumentLoaderPtr& loader) {
    std::lock_guard<std::mutex> lock(RefMutex());
    register_ref_doc_loader_.push_back(loader);
}

void RefDocumentLoader::Reset() {
    std::lock_guard<std::mutex> lock(RefMutex());
    if (init_) {
        xmlPopInputCallbacks();
        init_ = false;
    }
    config_.reset();
    register_ref_doc_loader_.clear();
    building_.clear();
}

bool RefDocumentLoader::PackageText(const std::string& name, std::string& text) {
    std::shared_ptr<Config> config;
    XslDocPtr stylesheet;
    XsdDocPtr schema;
    {
        std::lock_guard<std::mutex> lock(RefMutex());
        config = config_.lock();
        if (!config) return false;
        const XslCache& stylesheets = config->get_xsl_cache();
        const auto xsl = stylesheets.find(name);
        if (xsl != stylesheets.end()) stylesheet = xsl->second;
        const XsdCache& schemas = config->get_xsd_cache();
        const auto xsd = schemas.find(name);
        if (xsd != schemas.end()) schema = xsd->second;
    }
    if (stylesheet && stylesheet->get_doc() && !stylesheet->ToString().empty()) {
        text = stylesheet->ToString();
        return true;
    }
    if (schema && schema->get_doc() && !schema->ToString().empty()) {
        text = schema->ToString();
        return true;
    }
    return false;
}

bool RefDocumentLoader::Serves(const char* uri) {
    if (fileMatch(uri) == 0) return false;
    std::lock_guard<std::mutex> lock(RefMutex());
    return init_;
}

int RefDocumentLoader::fileMatch(const char* uri) {
    if (!uri) return 0;
    return (Contains(uri, ".xsd") || Contains(uri, ".XSD") || Contains(uri, ".xsl") ||
            Contains(uri, ".XSL"))
               ? 1
               : 0;
}

void* RefDocumentLoader::fileOpen(const char* uri) {
    if (!uri) return nullptr;
    const std::string name(uri);
    auto unresolved = [&]() -> void* {
        // A file named by its absolute path is left to libxml2's own handler.
        // Anything else fails here: a name relative to nothing would otherwise
        // be read from the working folder, and a stray file there would change
        // what an invoice is checked against.
        if (IsNetworkUri(name) || !IsAbsoluteFile(name)) {
            KV_ERROR << "[RefDocumentLoader::fileOpen][" << ReportedUri(name)
                     << "][not resolved by the configuration's documents or loaders]";
            auto* refusal = new RefStream;
            refusal->refused = true;
            return refusal;
        }
        return nullptr;
    };

    std::shared_ptr<Config> config;
    std::vector<DocumentLoaderPtr> loaders;
    XsdDocPtr cachedSchema;
    {
        std::lock_guard<std::mutex> lock(RefMutex());
        config = config_.lock();
        if (config) {
            loaders = register_ref_doc_loader_;
            XsdCache& cache = config->get_xsd_cache();
            auto cached = cache.find(name);
            if (cached != cache.end()) cachedSchema = cached->second;
        }
    }
    if (!config) return unresolved();
    if (cachedSchema && cachedSchema->get_doc()) return new RefStream{cachedSchema->ToString()};

    // A schema that refers back to one being compiled gets its text as it is.
    auto inProgress = building_.find(name);
    if (inProgress != building_.end()) return new RefStream{inProgress->second};

    // libxml2's and libxslt's reports name this document while it is loaded
    // and compiled.
    XmlErrorDocument errors(ReportedUri(name));
    for (const auto& loader : loaders) {
        if (!loader) continue;
        try {
            std::string text = loader->LoadDocument(name);
            if (text.empty()) throw common::RuntimeException("empty document", 0);
            // libxml2 parses what this hands it: held to the same bounds as a
            // document parsed from memory.
            const std::string refusal = XmlParseRefusal(text);
            if (!refusal.empty()) {
                KV_ERROR << "[RefDocumentLoader::fileOpen][" << name << "][not parsed: " << refusal << "]";
                auto* refused = new RefStream;
                refused->refused = true;
                return refused;
            }
            // Only schemas are compiled and cached; a stylesheet include is
            // served as text, every time it is asked for.
            if (IsSchemaName(name)) {
                building_[name] = text;
                struct Done {
                    const std::string& name;
                    ~Done() { building_.erase(name); }
                } done{name};
                auto schema = std::make_shared<XsdDoc>(text);
                if (schema->get_doc()) {
                    std::lock_guard<std::mutex> lock(RefMutex());
                    config->get_xsd_cache()[name] = schema;
                }
            }
            return new RefStream{std::move(text)};
        } catch (...) {
            KV_DEBUG << "ConfigLoader::fileOpen: file not found: " << ReportedUri(name) << "\n";
        }
    }
    return unresolved();
}

int RefDocumentLoader::fileRead(void* context, char* buffer, int len) {
    if (!context || !buffer) return -1;
    auto* stream = static_cast<RefStream*>(context);
    if (stream->refused) return -1;
    if (len <= 0) return 0;
    const size_t available = stream->text.size() - stream->position;
    const size_t n = available < static_cast<size_t>(len) ? available : static_cast<size_t>(len);
    std::memcpy(buffer, stream->text.data() + stream->position, n);
    stream->position += n;
    return static_cast<int>(n);
}

int RefDocumentLoader::fileClose(void* context) {
    delete static_cast<RefStream*>(context);
    return 0;
}

}  // namespace kolvan
}  // namespace dorvel
