// The SAX2 reader that fills a configuration from the configuration document.
#pragma once

#include <memory>
#include <string>

#include <libxml/parser.h>

#include "model/Config.h"
#include "model/Rule.h"
#include "model/XmlDoc.h"

namespace dorvel {
namespace kolvan {

class ConfigXmlParser {
public:
    struct Attribute {
        std::string local_name;
        std::string prefix;
        std::string uri;
        std::string value;
    };

    ConfigXmlParser();
    ConfigXmlParser(const ConfigXmlParser&) = delete;
    ConfigXmlParser& operator=(const ConfigXmlParser&) = delete;

    // Appends what the document holds to the configuration. Reading stops at the
    // first fatal error; libxml2's messages go to standard output.
    void Parse(const std::string& text, const std::shared_ptr<Config>& config);

    // The parser keeps no document.
    XmlDocPtr get_xml_doc() const { return XmlDocPtr(); }

    static void StartElementHandler(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                                    const xmlChar* uri, int nb_namespaces,
                                    const xmlChar** namespaces, int nb_attributes,
                                    int nb_defaulted, const xmlChar** attributes);
    static void EndElementNsHandler(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                                    const xmlChar* uri);
    static void CharactersHandler(void* ctx, const xmlChar* ch, int len);
    static void WarningHandler(void* ctx, const char* msg, ...);
    static void ErrorHandler(void* ctx, const char* msg, ...);
    static void GetAttribute(const xmlChar** attribute, Attribute& out);

private:
    void StartElement(const std::string& name, int nb_attributes, const xmlChar** attributes);
    void EndElement(const std::string& name);

    bool config_ = false;
    bool rules_ = false;
    bool rule_ = false;
    bool select_ = false;
    bool regex_ = false;
    bool validators_ = false;
    bool validator_ = false;
    bool transformers_ = false;
    bool transformer_ = false;
    bool centers_ = false;
    bool duplicate_check_ = false;
    xmlSAXHandler handler_;
    std::shared_ptr<Config> configuration_;
    RulePtr current_rule_;
    RuleRegexPtr current_regex_;
};

}  // namespace kolvan
}  // namespace dorvel
