/*
 * Fills a Config from the text of the configuration document while libxml2 reads it, without
 * building a tree. Parse clears the state and starts the run; the static handlers get the parser
 * object back from the context pointer and pass element names on to StartElement and EndElement. A
 * flag for each open container decides whether an element counts where it stands. A centre is
 * added at its start tag, a rule at its end tag once its parts have been collected. Since this
 * state lives in the object, one parser can handle one document at a time.
 */
#include "model/ConfigParser.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "model/EntityLoader.h"
#include "model/XmlBounds.h"

namespace dorvel {
namespace kolvan {

namespace {

// libxml2 passes null for an absent prefix or namespace, and building a std::string from null is
// undefined, so null becomes an empty text.
std::string Text(const xmlChar* text) {
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// A decimal number after optional blanks and sign; reading stops at the first
// other character; 0 when there is no digit.
int ReadDecimal(const std::string& text) {
    // Examples: " -12a" gives -12, "+7" gives 7, while "abc" and "- 5" give 0. The blanks skipped
    // are the space and the control characters from tab to carriage return.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // The increment steps over either sign, but only a minus sets negative.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Stops before a long row of digits can overflow value. The limit is one above INT_MAX so
        // that the digits of INT_MIN are still read exactly. "99999999999" stops at 9999999999,
        // and the tests below cut that to INT_MAX, or to INT_MIN after a minus.
        if (value > static_cast<long long>(INT_MAX) + 1) break;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

ConfigXmlParser::ConfigXmlParser() {
    InstallExternalEntityLoader(std::string());
    // Has to come before the assignments. A callback left null is not called by libxml2, so events
    // without a handler here are dropped.
    std::memset(&handler_, 0, sizeof handler_);
    // This mark makes libxml2 use the namespace-aware callbacks set below. Without it, it would
    // look for the older element callbacks, which are null here, and no element would arrive.
    handler_.initialized = XML_SAX2_MAGIC;
    handler_.startElementNs = StartElementHandler;
    handler_.endElementNs = EndElementNsHandler;
    handler_.characters = CharactersHandler;
    handler_.warning = WarningHandler;
    handler_.error = ErrorHandler;
}

// Adds to the configuration and empties nothing in it, so parsing into a filled one appends rules
// and centres. What was added before an error in the text stays there.
void ConfigXmlParser::Parse(const std::string& text, const std::shared_ptr<Config>& config) {
    // A run that broke off inside an element leaves flags and a half-built rule behind; clearing
    // them keeps the next document from starting inside an element it never opened.
    config_ = rules_ = rule_ = select_ = regex_ = false;
    validators_ = validator_ = transformers_ = transformer_ = false;
    centers_ = duplicate_check_ = false;
    current_rule_.reset();
    current_regex_.reset();
    configuration_ = config;
    // StartElement uses configuration_ without a test, so a null one has to end here.
    if (!configuration_) return;
    // The length runs to the first zero byte, where the document ends even if the string is
    // longer. The this pointer is what the handlers receive as ctx.
    ParseBoundedXmlSax(handler_, this, text.c_str(), std::strlen(text.c_str()));
}

// libxml2 describes an attribute by five pointers: local name, prefix, namespace, and the start
// and end of the value.
void ConfigXmlParser::GetAttribute(const xmlChar** attribute, Attribute& out) {
    out.local_name = Text(attribute[0]);
    out.prefix = Text(attribute[1]);
    out.uri = Text(attribute[2]);
    // The value is not zero-terminated, so it is copied by its two ends. The else branch has to
    // clear it, because the caller reuses one Attribute for all attributes of an element.
    if (attribute[3] && attribute[4])
        out.value.assign(reinterpret_cast<const char*>(attribute[3]),
                         reinterpret_cast<const char*>(attribute[4]));
    else
        out.value.clear();
}

// Prefix and namespace are ignored: an element counts by its local name alone, so x:rule is taken
// as rule.
void ConfigXmlParser::StartElementHandler(void* ctx, const xmlChar* localname, const xmlChar*,
                                          const xmlChar*, int, const xmlChar**, int nb_attributes,
                                          int, const xmlChar** attributes) {
    static_cast<ConfigXmlParser*>(ctx)->StartElement(Text(localname), nb_attributes, attributes);
}

void ConfigXmlParser::EndElementNsHandler(void* ctx, const xmlChar* localname, const xmlChar*,
                                          const xmlChar*) {
    static_cast<ConfigXmlParser*>(ctx)->EndElement(Text(localname));
}

// Text between tags is dropped, since the values kept are all attributes.
void ConfigXmlParser::CharactersHandler(void*, const xmlChar*, int) {}

void ConfigXmlParser::WarningHandler(void*, const char* msg, ...) {
    va_list args;
    va_start(args, msg);
    std::vprintf(msg, args);
    va_end(args);
}

// Prints to standard output and records nothing in the parser object, so later code cannot learn
// of an error from its state.
void ConfigXmlParser::ErrorHandler(void*, const char* msg, ...) {
    va_list args;
    va_start(args, msg);
    std::vprintf(msg, args);
    va_end(args);
}

void ConfigXmlParser::StartElement(const std::string& name, int nb_attributes,
                                   const xmlChar** attributes) {
    auto forEachAttribute = [&](auto&& handle) {
        Attribute attribute;
        for (int i = 0; i < nb_attributes; ++i) {
            // Five pointers for each attribute: the one with index 2 starts at pointer 10.
            GetAttribute(attributes + 5 * i, attribute);
            handle(attribute);
        }
    };

    if (name == "config") {
        config_ = true;
        forEachAttribute([&](const Attribute& a) {
            if (a.local_name == "url_cert")
                configuration_->set_url_cert(a.value);
            else if (a.local_name == "url_down")
                configuration_->set_url_down(a.value);
            else if (a.local_name == "timestamp")
                configuration_->set_timestamp(a.value);
            else if (a.local_name == "package_name")
                configuration_->set_package_name(a.value);
        });
    } else if (name == "rules") {
        // The flags ask for open ancestors, not for a direct parent, so an unknown element between
        // config and rules does no harm to the match.
        if (config_) rules_ = true;
    } else if (name == "rule") {
        if (config_ && rules_) {
            rule_ = true;
            current_rule_ = std::make_shared<Rule>();
            forEachAttribute([&](const Attribute& a) {
                if (a.local_name == "version") current_rule_->set_version(a.value);
            });
        }
    } else if (name == "select") {
        if (config_ && rules_ && rule_) select_ = true;
    } else if (name == "regex") {
        if (config_ && rules_ && rule_ && select_ && current_rule_) {
            regex_ = true;
            current_regex_ = std::make_shared<RuleRegex>();
            forEachAttribute([&](const Attribute& a) {
                if (a.local_name == "expression") current_regex_->set_regex_expression(a.value);
            });
        }
    } else if (name == "validators") {
        if (config_ && rules_ && rule_) validators_ = true;
    } else if (name == "validator") {
        if (config_ && rules_ && rule_ && validators_ && current_rule_) {
            validator_ = true;
            auto validator = std::make_shared<Validator>();
            forEachAttribute([&](const Attribute& a) {
                if (a.local_name == "name") validator->set_name(a.value);
            });
            // Added at the start tag, after its name was set, so validators keep the order of the
            // document.
            current_rule_->AddValidator(validator);
        }
    } else if (name == "transformers") {
        if (config_ && rules_ && rule_) transformers_ = true;
    } else if (name == "transformer") {
        // The same element name serves two containers. Inside transformers it joins the rule's
        // list, inside duplicate_check it becomes the rule's transformer for that check; if both
        // are open, transformers wins.
        if (config_ && rules_ && rule_ && (transformers_ || duplicate_check_) && current_rule_) {
            transformer_ = true;
            auto transformer = std::make_shared<Transformer>();
            forEachAttribute([&](const Attribute& a) {
                if (a.local_name == "name") transformer->set_name(a.value);
            });
            if (transformers_)
                current_rule_->AddTransformer(transformer);
            else
                current_rule_->set_duplicate_check_transformer(transformer);
        }
    } else if (name == "duplicate_check") {
        if (config_ && rules_ && rule_) duplicate_check_ = true;
    } else if (name == "centers") {
        if (config_) centers_ = true;
    } else if (name == "center") {
        if (config_ && centers_) {
            // Attributes not given keep their defaults. A centre without TCid has the number 0,
            // which kvSetTrustCenterID treats as no change, so it cannot be chosen by number
            // there.
            auto center = std::make_shared<CenterInfo>();
            forEachAttribute([&](const Attribute& a) {
                if (a.local_name == "TCid")
                    center->set_id(ReadDecimal(a.value));
                else if (a.local_name == "label")
                    center->set_label(a.value);
                else if (a.local_name == "labelNEW")
                    center->set_label_new(a.value);
                else if (a.local_name == "esr")
                    center->set_esr(a.value);
                else if (a.local_name == "ean")
                    center->set_ean(a.value);
                else if (a.local_name == "rcpt")
                    center->set_rcpt(a.value);
                else if (a.local_name == "url")
                    center->set_url(a.value);
                else if (a.local_name == "tel")
                    center->set_tel(a.value);
                else if (a.local_name == "vclog")
                    center->set_vc_log(a.value);
            });
            configuration_->AddCenter(center);
        }
    }
}

// Clears flags without asking for the context. They are not depth counters: the first end tag of a
// name closes it.
void ConfigXmlParser::EndElement(const std::string& name) {
    if (name == "config") {
        config_ = false;
    } else if (name == "rules") {
        rules_ = false;
    } else if (name == "rule") {
        rule_ = false;
        // Only the rule of an accepted start tag, and only once.
        if (current_rule_) configuration_->AddRule(current_rule_);
        current_rule_.reset();
        current_regex_.reset();
    } else if (name == "select") {
        select_ = false;
    } else if (name == "regex") {
        regex_ = false;
        // Must happen while the rule is still open, because the end of the rule drops both
        // pointers. A regex outside select never created current_regex_, so nothing is attached
        // for it.
        if (current_regex_ && current_rule_) current_rule_->set_rule_regex(current_regex_);
        current_regex_.reset();
    } else if (name == "validators") {
        validators_ = false;
    } else if (name == "validator") {
        validator_ = false;
    } else if (name == "transformers") {
        transformers_ = false;
    } else if (name == "transformer") {
        transformer_ = false;
    } else if (name == "duplicate_check") {
        duplicate_check_ = false;
    } else if (name == "centers") {
        centers_ = false;
    }
}

}  // namespace kolvan
}  // namespace dorvel
