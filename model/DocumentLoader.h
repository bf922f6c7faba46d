// The interface through which every named document is fetched, the file and
// in-memory loaders, and the resolution of schema and stylesheet references.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace dorvel {
namespace kolvan {

class Config;

class AbstractDocumentLoader {
public:
    AbstractDocumentLoader() = default;
    explicit AbstractDocumentLoader(const std::string& base_path) : base_path_(base_path) {}
    // The whole text of the named document.
    virtual std::string LoadDocument(const std::string& name) = 0;
    virtual ~AbstractDocumentLoader() = default;

    void set_base_path(const std::string& base_path) { base_path_ = base_path; }
    std::string get_base_path() const { return base_path_; }

protected:
    std::string base_path_;
};

using DocumentLoaderPtr = std::shared_ptr<AbstractDocumentLoader>;

// Reads the file <base path>/<name>; with an empty base path the name is the path.
// A file that cannot be read throws FileNotFoundException.
class FileDocumentLoader : public AbstractDocumentLoader {
public:
    FileDocumentLoader() = default;
    explicit FileDocumentLoader(const std::string& folder) : AbstractDocumentLoader(folder) {}
    std::string LoadDocument(const std::string& name) override;
    ~FileDocumentLoader() override = default;
};

// Serves documents from its own copy of a name-to-text map; a missing name gives
// the empty text.
class FileMapDocumentLoader : public AbstractDocumentLoader {
public:
    explicit FileMapDocumentLoader(const std::map<std::string, std::string>& documents);
    std::string LoadDocument(const std::string& name) override;
    ~FileMapDocumentLoader() override = default;

private:
    std::map<std::string, std::string> documents_;
};

// The libxml2 input callbacks that resolve the includes and imports of schemas
// and stylesheets: from the configuration's schema cache, else through the
// registered loaders. A reference that neither resolves fails: it never goes to
// the network nor to a file of that name in the working folder (only a file
// named by its absolute path is left to libxml2). Process-wide; one
// configuration load at a time.
class RefDocumentLoader {
public:
    RefDocumentLoader() = delete;

    // Registers the callbacks once per process and points them at the
    // configuration. Every function here may be called from any thread; the
    // callbacks see the registrations and the configuration as they were when
    // they started, and a callback never holds a lock while it loads or compiles.
    static void Init(const std::weak_ptr<Config>& config);
    static void CleanRegisterRefDocLoaders();
    static void RegisterRefDocLoader(const DocumentLoaderPtr& loader);
    // Removes the callbacks (when they were registered last), forgets the
    // configuration and empties the registry: back to the state at start.
    static void Reset();

    // The text of a document of the configuration's own package: a compiled
    // stylesheet or schema of its caches by that name. False when the
    // configuration holds none (or is gone).
    static bool PackageText(const std::string& name, std::string& text);

    // Whether the callbacks are registered and take the name: libxml2 then
    // opens it through them, never from the working folder.
    static bool Serves(const char* uri);

    static int fileMatch(const char* uri);
    static void* fileOpen(const char* uri);
    static int fileRead(void* context, char* buffer, int len);
    static int fileClose(void* context);

private:
    static std::vector<DocumentLoaderPtr> register_ref_doc_loader_;
    static std::weak_ptr<Config> config_;
    static bool init_;
    // Schemas that fileOpen is compiling right now on this thread, with their
    // texts: a reference back to one of them is served without compiling it
    // again.
    static thread_local std::map<std::string, std::string> building_;
};

}  // namespace kolvan
}  // namespace dorvel
