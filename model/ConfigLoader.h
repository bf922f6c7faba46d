// Loaders that turn the configuration document and its schema into a filled,
// validated configuration, with its schemas and stylesheets when they can.
#pragma once

#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "model/Config.h"
#include "model/DocumentLoader.h"

namespace dorvel {
namespace kolvan {

DORVEL_DECLARE_EXCEPTION(ConfigLoadException, ::dorvel::common::RuntimeException)

// Fetches the documents of the rules one by one: schemas through the schema
// loader, stylesheets through the stylesheet loader. Without a stylesheet loader
// the configuration is only parsed and validated.
class ConfigLoader {
public:
    ConfigLoader(DocumentLoaderPtr configLoader, DocumentLoaderPtr schemaLoader,
                 DocumentLoaderPtr stylesheetLoader);
    virtual ~ConfigLoader();

    // Load(config, "kolvan.xml", "kolvan.xsd").
    virtual void Load(std::shared_ptr<Config> config);
    // Every failure leaves as ConfigLoadException "Unable to load a complete config".
    virtual void Load(std::shared_ptr<Config> config, const std::string& documentName,
                      const std::string& schemaName);

    std::string get_config_xml() const { return config_xml_; }
    std::string get_config_xsd() const { return config_xsd_; }

protected:
    // Fetches, parses and validates the configuration document (the log lines
    // carry the given texts).
    struct Steps {
        const char* load;
        const char* loadConfig;
        const char* parseConfig;
        const char* loadSchema;
        const char* validate;
        const char* validates;
    };
    void LoadAndValidate(const std::shared_ptr<Config>& config, const std::string& documentName,
                         const std::string& schemaName, const Steps& steps);

    DocumentLoaderPtr config_loader_;
    DocumentLoaderPtr schema_loader_;
    DocumentLoaderPtr stylesheet_loader_;
    std::string config_xml_;
    std::string config_xsd_;
};

// Takes all schemas and stylesheets from the zip package that the configuration
// names, fetched through the package loader.
class ZipConfigLoader : public ConfigLoader {
public:
    ZipConfigLoader(DocumentLoaderPtr configLoader, DocumentLoaderPtr schemaLoader,
                    DocumentLoaderPtr packageLoader);
    ~ZipConfigLoader() override;

    void Load(std::shared_ptr<Config> config) override;
    void Load(std::shared_ptr<Config> config, const std::string& documentName,
              const std::string& schemaName) override;

private:
    DocumentLoaderPtr package_loader_;
};

}  // namespace kolvan
}  // namespace dorvel
