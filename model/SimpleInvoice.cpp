/*
 * Reads an XML invoice summary into a record of text fields and one cancellation flag, and prints
 * and compares such records. XML arrives either as text, which libxml2 parses with SAX callbacks,
 * or as a finished tree, which is walked in document order. Both ways feed the same Start,
 * Characters and End, which share the text buffer and the invoice being filled, so one input gives
 * one result whichever way it comes. A document that fails makes the parser drop its invoice,
 * after which it returns null for every later document.
 */
#include "model/SimpleInvoice.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/StringUtil.h"
#include "model/EntityLoader.h"
#include "model/XmlBounds.h"

namespace dorvel {
namespace kolvan {

SimpleInvoice::SimpleInvoice() = default;

SimpleInvoice::SimpleInvoice(std::string id, std::string amount, std::string timestamp,
                             std::string date_end, std::string esr, std::string ean,
                             std::string zsr, bool storno)
    : id_(std::move(id)),
      amount_(std::move(amount)),
      timestamp_(std::move(timestamp)),
      date_end_(std::move(date_end)),
      esr_(std::move(esr)),
      ean_(std::move(ean)),
      zsr_(std::move(zsr)),
      storno_(storno) {}

SimpleInvoice::SimpleInvoice(const SimpleInvoice& other) = default;
SimpleInvoice& SimpleInvoice::operator=(const SimpleInvoice& other) = default;
SimpleInvoice::~SimpleInvoice() = default;

std::string SimpleInvoice::ToString() const {
    std::string s = "SimpleInvoice:\n";
    s += "\tID       : " + id_ + "\n";
    s += "\tAmount   : " + amount_ + "\n";
    s += "\tTimestamp: " + timestamp_ + "\n";
    s += "\tDate_End : " + date_end_ + "\n";
    s += "\tesr      : " + esr_ + "\n";
    s += "\tean      : " + ean_ + "\n";
    s += "\tzsr      : " + zsr_ + "\n";
    // The first literal is made a std::string because both operands of + would otherwise be plain
    // character pointers, which cannot be added.
    s += std::string("\tstorno   : ") + (storno_ ? "true" : "false") + "\n";
    return s;
}

// The fields are compared as text, not as values: amounts "10.0" and "10.00" make two invoices
// unequal.
bool operator==(const SimpleInvoice& a, const SimpleInvoice& b) {
    return a.get_id() == b.get_id() && a.get_amount() == b.get_amount() &&
           a.get_timestamp() == b.get_timestamp() && a.get_date_end() == b.get_date_end() &&
           a.get_esr() == b.get_esr() && a.get_ean() == b.get_ean() &&
           a.get_zsr() == b.get_zsr() && a.get_storno() == b.get_storno();
}

bool operator!=(const SimpleInvoice& a, const SimpleInvoice& b) { return !(a == b); }

namespace {

// The cancellation flag: "true" or "false" in any letter case, else the number 1.
bool ParseStorno(std::string text) {
    // Line feeds go first, even inside a word, then the ends are trimmed and A to Z lowered, so "
    // TR\nUE " is read as "true".
    std::string cleaned;
    for (char c : text)
        if (c != '\n') cleaned += c;
    common::StringUtil::rtrim(cleaned);
    common::StringUtil::ltrim(cleaned);
    for (char& c : cleaned)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (cleaned == "false") return false;
    if (cleaned == "true") return true;
    // strtol stops at the first character that is no digit and gives 0 when there is no number:
    // "1" and "01" yield true, while "2", "no" and an empty text yield false.
    return std::strtol(cleaned.c_str(), nullptr, 10) == 1;
}

}  // namespace

SimpleInvoiceXmlParser::SimpleInvoiceXmlParser() : invoice_(std::make_shared<SimpleInvoice>()) {
    // The empty folder adds no permitted files; the call only makes sure that the loader is in
    // place before this parser reads anything.
    InstallExternalEntityLoader(std::string());
    // Callbacks left null are skipped by libxml2. With no CDATA callback it hands CDATA sections
    // to the characters callback, which is what the tree walk does with them too.
    std::memset(&handler_, 0, sizeof handler_);
    // Without this mark libxml2 takes the structure for a SAX1 handler and never calls the two
    // namespace-aware element callbacks.
    handler_.initialized = XML_SAX2_MAGIC;
    handler_.startElementNs = &SimpleInvoiceXmlParser::StartElementHandler;
    handler_.endElementNs = &SimpleInvoiceXmlParser::EndElementHandler;
    handler_.characters = &SimpleInvoiceXmlParser::CharactersHandler;
    handler_.warning = &SimpleInvoiceXmlParser::WarningHandler;
    handler_.error = &SimpleInvoiceXmlParser::ErrorHandler;
}

SimpleInvoiceXmlParser::~SimpleInvoiceXmlParser() = default;

void SimpleInvoiceXmlParser::Reset() {
    keys_ = id_ = timestamp_ = amount_ = date_end_ = esr_ = ean_ = zsr_ = is_annulment_ = false;
}

namespace {

bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A text that a parser of its serialisation reads back as it is: no control
// character that XML 1.0 does not allow (the serialiser would write it as a
// character reference, which the parser refuses).
bool Reparses(const xmlChar* text) {
    // xmlChar is unsigned, so the bytes of multi-byte UTF-8 characters lie above 0x20 and pass. A
    // null text passes as well.
    for (const xmlChar* c = text; c && *c; ++c)
        if (*c < 0x20 && *c != '\t' && *c != '\n' && *c != '\r') return false;
    return true;
}

// Whether the serialisation of the document is well-formed: one root element,
// nothing beside it but white space, comments, processing instructions and a
// document type; inside it no entity reference and only allowed characters.
bool Reparses(xmlDocPtr doc) {
    if (!doc) return false;
    int roots = 0;
    for (xmlNodePtr node = doc->children; node; node = node->next) {
        switch (node->type) {
            case XML_ELEMENT_NODE: ++roots; break;
            case XML_TEXT_NODE:
                for (const xmlChar* c = node->content; c && *c; ++c)
                    if (!IsXmlBlank(static_cast<char>(*c))) return false;
                break;
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
            case XML_DTD_NODE: break;
            default: return false;
        }
    }
    if (roots != 1) return false;
    // Depth first through the root's subtree, without recursion.
    const xmlNodePtr root = xmlDocGetRootElement(doc);
    for (xmlNodePtr node = root; node;) {
        // Tested before any descent, since the children of a reference node belong to the entity's
        // declaration and do not lead back to this tree.
        if (node->type == XML_ENTITY_REF_NODE) return false;
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && !Reparses(node->content))
            return false;
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            continue;
        }
        while (node != root && !node->next) node = node->parent;
        // The walk ends at the root even if the root has siblings, such as a closing comment;
        // those were judged in the loop above.
        node = node == root ? nullptr : node->next;
    }
    return true;
}

}  // namespace

std::shared_ptr<SimpleInvoice> SimpleInvoiceXmlParser::Parse(xmlDocPtr doc) {
    // End writes through invoice_ unchecked, so nothing may be fed once an earlier failure has
    // emptied it.
    if (!invoice_) return nullptr;
    Reset();
    if (!Reparses(doc)) {
        invoice_.reset();
        return nullptr;
    }
    // The events a parser of the serialisation gives, in document order: an
    // element's start, its text (CDATA sections too), its end.
    xmlNodePtr root = xmlDocGetRootElement(doc);
    // For a root keys holding ID with the text 7, the calls are Start(keys), Start(ID),
    // Characters(7), then End(ID) and End(keys) while climbing back from the text node.
    for (xmlNodePtr node = root; node;) {
        if (node->type == XML_ELEMENT_NODE) {
            Start(reinterpret_cast<const char*>(node->name));
            if (node->children) {
                node = node->children;
                continue;
            }
            // Only an element without children ends here; one with children gets its End in the
            // climb below, after its last child.
            End(reinterpret_cast<const char*>(node->name));
        } else if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content) {
            Characters(reinterpret_cast<const char*>(node->content),
                       std::strlen(reinterpret_cast<const char*>(node->content)));
        }
        // Up through the elements that end here, then on to the next sibling.
        while (node != root && !node->next) {
            node = node->parent;
            End(reinterpret_cast<const char*>(node->name));
        }
        node = node == root ? nullptr : node->next;
    }
    // The caller shares this object with the parser: a further Parse on the same parser writes
    // into the invoice already handed out.
    return invoice_;
}

std::shared_ptr<SimpleInvoice> SimpleInvoiceXmlParser::Parse(const std::string& text) {
    if (!invoice_) return nullptr;
    Reset();
    // Measures up to the first NUL, so anything behind an embedded NUL is not parsed.
    const size_t length = std::strlen(text.c_str());
    const int rc = ParseBoundedXmlSax(handler_, this, text.c_str(), length);
    if (rc == 0) return invoice_;
    // Elements read before the error may already have set fields; dropping the invoice keeps a
    // half-filled one from being returned.
    invoice_.reset();
    return nullptr;
}

// Names arrive without their namespace prefix in both ways of parsing, and they are matched with
// regard to letter case.
void SimpleInvoiceXmlParser::Start(const char* name) {
    if (std::strcmp(name, "keys") == 0) {
        keys_ = true;
        return;
    }
    bool* flag = nullptr;
    if (std::strcmp(name, "ID") == 0)
        flag = &id_;
    else if (std::strcmp(name, "Timestamp") == 0)
        flag = &timestamp_;
    else if (std::strcmp(name, "Amount") == 0)
        flag = &amount_;
    else if (std::strcmp(name, "DateEnd") == 0)
        flag = &date_end_;
    else if (std::strcmp(name, "ESR") == 0)
        flag = &esr_;
    else if (std::strcmp(name, "EAN") == 0)
        flag = &ean_;
    else if (std::strcmp(name, "ZSR") == 0)
        flag = &zsr_;
    else if (std::strcmp(name, "isAnnulment") == 0)
        flag = &is_annulment_;
    if (flag != nullptr) {
        *flag = true;
        // Drops what was gathered since the last key, typically the line breaks and indentation
        // between elements, so that the value starts empty.
        text_.clear();
    }
}

// Stores the gathered text as it stands, blanks included; only the cancellation flag is
// interpreted. If an element occurs twice, the later one wins.
void SimpleInvoiceXmlParser::End(const char* name) {
    SimpleInvoice& inv = *invoice_;
    if (std::strcmp(name, "keys") == 0) {
        keys_ = false;
    } else if (std::strcmp(name, "ID") == 0) {
        id_ = false;
        inv.set_id(text_);
    } else if (std::strcmp(name, "Timestamp") == 0) {
        timestamp_ = false;
        inv.set_timestamp(text_);
    } else if (std::strcmp(name, "Amount") == 0) {
        amount_ = false;
        inv.set_amount(text_);
    } else if (std::strcmp(name, "DateEnd") == 0) {
        date_end_ = false;
        inv.set_date_end(text_);
    } else if (std::strcmp(name, "ESR") == 0) {
        esr_ = false;
        inv.set_esr(text_);
    } else if (std::strcmp(name, "EAN") == 0) {
        ean_ = false;
        inv.set_ean(text_);
    } else if (std::strcmp(name, "ZSR") == 0) {
        zsr_ = false;
        inv.set_zsr(text_);
    } else if (std::strcmp(name, "isAnnulment") == 0) {
        is_annulment_ = false;
        inv.set_storno(ParseStorno(text_));
    } else {
        // Other elements are transparent: their text belongs to the enclosing key.
        return;
    }
    // Not reached for unknown elements, whose text therefore stays in the buffer: an Amount of
    // 1<b>2</b>3 is stored as "123".
    text_.clear();
}

void SimpleInvoiceXmlParser::StartElementHandler(void* ctx, const xmlChar* localname,
                                                 const xmlChar*, const xmlChar*, int,
                                                 const xmlChar**, int, int, const xmlChar**) {
    static_cast<SimpleInvoiceXmlParser*>(ctx)->Start(reinterpret_cast<const char*>(localname));
}

void SimpleInvoiceXmlParser::EndElementHandler(void* ctx, const xmlChar* localname,
                                               const xmlChar*, const xmlChar*) {
    static_cast<SimpleInvoiceXmlParser*>(ctx)->End(reinterpret_cast<const char*>(localname));
}

// Appends rather than assigns, because libxml2 may deliver one element's text in several pieces.
// Text outside keys is ignored.
void SimpleInvoiceXmlParser::Characters(const char* text, size_t length) {
    if (keys_ && length > 0) text_.append(text, length);
}

void SimpleInvoiceXmlParser::CharactersHandler(void* ctx, const xmlChar* ch, int len) {
    // The text has no closing NUL, so its length must go along; the test also keeps a negative
    // length from turning into a huge size_t.
    if (len > 0)
        static_cast<SimpleInvoiceXmlParser*>(ctx)->Characters(reinterpret_cast<const char*>(ch), size_t(len));
}

void SimpleInvoiceXmlParser::WarningHandler(void*, const char* msg, ...) {
    va_list args;
    va_start(args, msg);
    std::vfprintf(stdout, msg, args);
    va_end(args);
}

// Only prints the message; whether the parse failed is decided by the return code that Parse
// checks.
void SimpleInvoiceXmlParser::ErrorHandler(void*, const char* msg, ...) {
    va_list args;
    va_start(args, msg);
    std::vfprintf(stdout, msg, args);
    va_end(args);
}

}  // namespace kolvan
}  // namespace dorvel
