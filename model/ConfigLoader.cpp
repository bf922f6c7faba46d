/*
 * Fills a Config from an XML document, checks that document against its schema and has the
 * documents named by the rules compiled. Both loaders share LoadAndValidate for the first part and
 * differ in where the rules' documents come from: separate schema and stylesheet loaders, or one
 * zip package unpacked in memory. The configuration must be parsed before the reload, because its
 * rules supply the names to load. Failures during either load reach the caller as
 * ConfigLoadException.
 */
#include "model/ConfigLoader.h"

#include <map>

#include "foundation/Log.h"
#include "foundation/Unzip.h"
#include "model/ConfigParser.h"
#include "model/XmlDoc.h"
#include "model/XmlErrors.h"

namespace dorvel {
namespace kolvan {

using common::RuntimeException;

DORVEL_IMPLEMENT_EXCEPTION(ConfigLoadException, ::dorvel::common::RuntimeException,
                           "Kolvan Tamber config load exception")

namespace {

// The message is the same for every failure, so the actual cause is found only in the nested
// exception, where there is one.
const char* const kLoadFailed = "Unable to load a complete config";

// Serves the documents of another loader, each naming libxml2's and libxslt's
// reports while it is compiled.
class NamingLoader : public AbstractDocumentLoader {
public:
    explicit NamingLoader(DocumentLoaderPtr loader) : loader_(std::move(loader)) {}
    std::string LoadDocument(const std::string& name) override {
        // Set before the text is returned, because ReloadDocumentCache compiles it straight after
        // LoadDocument and reports from that step should carry this name.
        XmlErrorDocument::Name(name);
        return loader_->LoadDocument(name);
    }

private:
    DocumentLoaderPtr loader_;
};

// The format must take exactly one int. Records show this helper's file and line, not the
// caller's.
void DebugLine(const char* format, int value) {
    ::dorvel::log::LogMessage(__FILE__, __LINE__, ::dorvel::log::kDebug,
                              *::dorvel::log::Logger::getLogger())
        .log(format, value);
}

}  // namespace

ConfigLoader::ConfigLoader(DocumentLoaderPtr configLoader, DocumentLoaderPtr schemaLoader,
                           DocumentLoaderPtr stylesheetLoader)
    : config_loader_(std::move(configLoader)),
      schema_loader_(std::move(schemaLoader)),
      stylesheet_loader_(std::move(stylesheetLoader)) {}

ConfigLoader::~ConfigLoader() = default;

void ConfigLoader::Load(std::shared_ptr<Config> config) {
    KV_DEBUG << "ConfigLoader::Load";
    Load(std::move(config), "kolvan.xml", "kolvan.xsd");
}

void ConfigLoader::LoadAndValidate(const std::shared_ptr<Config>& config,
                                   const std::string& documentName, const std::string& schemaName,
                                   const Steps& steps) {
    KV_DEBUG << steps.load;
    if (!config) throw RuntimeException("ConfigLoader::Load: no configuration", 0);
    // The stylesheet loader is not required here, since ZipConfigLoader passes none to its base.
    if (!config_loader_ || !schema_loader_)
        throw RuntimeException("ConfigLoader::Load: no document loader", 0);

    KV_DEBUG << steps.loadConfig;
    config_xml_ = config_loader_->LoadDocument(documentName);

    KV_DEBUG << steps.parseConfig;
    XmlErrorDocument errors(documentName);
    // Parsing writes into config before the schema check below, so a document that fails
    // validation has already changed the caller's object.
    ConfigXmlParser().Parse(config_xml_, config);
    auto doc = std::make_shared<XmlDoc>(config_xml_);

    KV_DEBUG << steps.loadSchema;
    config_xsd_ = schema_loader_->LoadDocument(schemaName);
    XmlErrorDocument::Name(schemaName);
    XsdDoc schema(config_xsd_);

    KV_DEBUG << steps.validate;
    if (!schema.Validate(doc))
        throw RuntimeException("ConfigLoader::Load: config.xml ist not valid", 0);
    KV_DEBUG << steps.validates;
}

void ConfigLoader::Load(std::shared_ptr<Config> config, const std::string& documentName,
                        const std::string& schemaName) {
    static const Steps steps{"ConfigLoader::Load",
                             "ConfigLoader::Load: load config",
                             "ConfigLoader::Load: parse config",
                             "ConfigLoader::Load: load config schema",
                             "ConfigLoader::Load: validate config",
                             "ConfigLoader::Load: config validates"};
    try {
        LoadAndValidate(config, documentName, schemaName, steps);
        // LoadAndValidate has already insisted on a schema loader, so the stylesheet loader
        // decides. Without it the load still succeeds, but the document caches are not rebuilt.
        if (schema_loader_ && stylesheet_loader_) {
            RefDocumentLoader::Init(config);
            config->ReloadDocumentCache(schema_loader_, stylesheet_loader_);
        }
    } catch (const RuntimeException& e) {
        throw ConfigLoadException(kLoadFailed, e, 0);
    } catch (...) {
        // Exceptions outside the RuntimeException family, such as std::bad_alloc, are reported
        // without a nested cause.
        throw ConfigLoadException(kLoadFailed, 0);
    }
}

// The schema loader serves only the configuration's own schema; the rules' schemas and stylesheets
// come from the package.
ZipConfigLoader::ZipConfigLoader(DocumentLoaderPtr configLoader, DocumentLoaderPtr schemaLoader,
                                 DocumentLoaderPtr packageLoader)
    : ConfigLoader(std::move(configLoader), std::move(schemaLoader), DocumentLoaderPtr()),
      package_loader_(std::move(packageLoader)) {}

ZipConfigLoader::~ZipConfigLoader() = default;

void ZipConfigLoader::Load(std::shared_ptr<Config> config) { ConfigLoader::Load(std::move(config)); }

void ZipConfigLoader::Load(std::shared_ptr<Config> config, const std::string& documentName,
                           const std::string& schemaName) {
    static const Steps steps{"[ZipConfigLoader::Load]",
                             "[ZipConfigLoader::Load][load config]",
                             "[ZipConfigLoader::Load][parse config]",
                             "[ZipConfigLoader::Load][load config schema]",
                             "[ZipConfigLoader::Load][validate config]",
                             "[ZipConfigLoader::Load][config validates]"};
    try {
        LoadAndValidate(config, documentName, schemaName, steps);
        RefDocumentLoader::Init(config);
        if (!package_loader_) throw RuntimeException("ZipConfigLoader::Load: no package loader", 0);
        // The name is "kv-schemas.zip" unless it has been set on the configuration.
        const std::string package = package_loader_->LoadDocument(config->get_package_name());
        DebugLine("[ZipConfigLoader::Load][open zip archive][size=%d]",
                  static_cast<int>(package.size()));
        std::map<std::string, std::string> files;
        {
            // The inner block destroys the archive object before any document is compiled, while
            // package, declared outside, outlives it.
            compress::Unzip unzip;
            unzip.set_options(1);
            unzip.OpenFromContent(package);
            unzip.ExtractAllFiles(files);
        }
        DebugLine("[ZipConfigLoader::Load][zip ectracted][total files=%d]",
                  static_cast<int>(files.size()));
        auto documents = std::make_shared<NamingLoader>(std::make_shared<FileMapDocumentLoader>(files));
        files.clear();
        XmlErrorDocument errors(config->get_package_name());
        // One loader serves both kinds, so schemas and stylesheets are looked up in the same set
        // of package files. Its naming wrapper replaces the package name in reports as each
        // document is loaded.
        config->ReloadDocumentCache(documents, documents);
    } catch (const RuntimeException& e) {
        throw ConfigLoadException(kLoadFailed, e, 0);
    } catch (...) {
        throw ConfigLoadException(kLoadFailed, 0);
    }
}

}  // namespace kolvan
}  // namespace dorvel
