// The duplicate-check identity of one invoice and the reader of the keys
// document from which it is taken.
#pragma once

#include <libxml/parser.h>

#include <memory>
#include <string>

namespace dorvel {
namespace kolvan {

class SimpleInvoice {
public:
    SimpleInvoice();
    SimpleInvoice(std::string id, std::string amount, std::string timestamp, std::string date_end,
                  std::string esr, std::string ean, std::string zsr, bool storno);
    SimpleInvoice(const SimpleInvoice& other);
    SimpleInvoice& operator=(const SimpleInvoice& other);
    virtual ~SimpleInvoice();

    std::string get_id() const { return id_; }
    std::string get_amount() const { return amount_; }
    std::string get_timestamp() const { return timestamp_; }
    std::string get_date_end() const { return date_end_; }
    std::string get_esr() const { return esr_; }
    std::string get_ean() const { return ean_; }
    std::string get_zsr() const { return zsr_; }
    bool get_storno() const { return storno_; }

    void set_id(std::string value) { id_ = std::move(value); }
    void set_amount(std::string value) { amount_ = std::move(value); }
    void set_timestamp(std::string value) { timestamp_ = std::move(value); }
    void set_date_end(std::string value) { date_end_ = std::move(value); }
    void set_esr(std::string value) { esr_ = std::move(value); }
    void set_ean(std::string value) { ean_ = std::move(value); }
    void set_zsr(std::string value) { zsr_ = std::move(value); }
    void set_storno(bool value) { storno_ = value; }

    // Nine lines, each ended by "\n": "SimpleInvoice:" and one per field.
    std::string ToString() const;

private:
    std::string id_;
    std::string amount_;
    std::string timestamp_;
    std::string date_end_;
    std::string esr_;
    std::string ean_;
    std::string zsr_;
    bool storno_ = false;
};

// All eight fields equal, texts byte for byte.
bool operator==(const SimpleInvoice& a, const SimpleInvoice& b);
bool operator!=(const SimpleInvoice& a, const SimpleInvoice& b);

// Reads one keys document (elements ID, Timestamp, Amount, DateEnd, ESR, EAN,
// ZSR, isAnnulment inside keys, by local name) into a SimpleInvoice.
class SimpleInvoiceXmlParser {
public:
    SimpleInvoiceXmlParser();
    SimpleInvoiceXmlParser(const SimpleInvoiceXmlParser&) = delete;
    SimpleInvoiceXmlParser& operator=(const SimpleInvoiceXmlParser&) = delete;
    virtual ~SimpleInvoiceXmlParser();

    // The summary of the keys document text (up to its first NUL), or an empty
    // pointer when it is not well-formed; the parser serves no further document
    // after a failure.
    std::shared_ptr<SimpleInvoice> Parse(const std::string& text);
    // The same summary read from the keys document's tree, as Parse reads the
    // document's serialisation (without making and parsing it): empty when
    // the serialisation would not be well-formed (no root element or more than
    // one, text or an entity reference beside the root, an entity reference
    // or a character that XML 1.0 does not allow inside).
    std::shared_ptr<SimpleInvoice> Parse(xmlDocPtr doc);

    static void StartElementHandler(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                                    const xmlChar* URI, int nb_namespaces,
                                    const xmlChar** namespaces, int nb_attributes,
                                    int nb_defaulted, const xmlChar** attributes);
    static void EndElementHandler(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                                  const xmlChar* URI);
    static void CharactersHandler(void* ctx, const xmlChar* ch, int len);
    static void WarningHandler(void* ctx, const char* msg, ...);
    static void ErrorHandler(void* ctx, const char* msg, ...);

private:
    void Reset();
    void Start(const char* name);
    void End(const char* name);
    void Characters(const char* text, size_t length);

    bool keys_ = false;
    bool id_ = false;
    bool timestamp_ = false;
    bool amount_ = false;
    bool date_end_ = false;
    bool esr_ = false;
    bool ean_ = false;
    bool zsr_ = false;
    bool is_annulment_ = false;
    std::string text_;
    std::shared_ptr<SimpleInvoice> invoice_;
    xmlSAXHandler handler_;
};

}  // namespace kolvan
}  // namespace dorvel
