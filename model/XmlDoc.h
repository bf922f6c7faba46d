// Owners of parsed XML documents, compiled schemas and compiled stylesheets.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include <libxslt/xsltInternals.h>

namespace dorvel {
namespace kolvan {

// One parsed XML document. Parsing never substitutes entities, never loads a DTD
// and never touches the network. A text parsed from memory (here, by the schemas
// and stylesheets below, and by the reference resolution) is first held to the
// bounds of model/XmlBounds.h: one that would cost the parser more than its
// size warrants is not parsed (no document, an ERROR record).
class XmlDoc {
public:
    XmlDoc();
    // Adopts the document; the destructor frees it.
    explicit XmlDoc(xmlDocPtr doc);
    // Parses the text; a text that does not parse leaves the document null.
    explicit XmlDoc(const std::string& text);
    virtual ~XmlDoc();
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;

    // Both free a document already held before storing the new one.
    void LoadFromMemory(const std::string& text);
    void LoadFromFile(const std::string& path);

    // The whole document serialised in the named encoding (null: the document's
    // declared encoding, else UTF-8). Throws std::logic_error when there is no
    // document or libxml2 gives no text.
    std::string ToString(const char* encoding = nullptr) const;

    xmlDocPtr get_doc() const { return doc_; }
    operator xmlDocPtr() const { return doc_; }
    // Replaces the pointer; the earlier document is not freed.
    void set_doc(xmlDocPtr doc) { doc_ = doc; }
    void FreeDoc();

private:
    xmlDocPtr doc_ = nullptr;
};

using XmlDocPtr = std::shared_ptr<XmlDoc>;

// libxml2's structured error callback.
using XmlStructuredError = void (*)(void*, xmlErrorPtr);

// One compiled XML Schema and the text it was compiled from.
class XsdDoc {
public:
    XsdDoc();
    explicit XsdDoc(xmlSchemaPtr schema);
    // Compiles from a copy of the document; the document stays the caller's.
    explicit XsdDoc(xmlDocPtr doc);
    explicit XsdDoc(const std::string& text);
    virtual ~XsdDoc();
    XsdDoc(const XsdDoc&) = delete;
    XsdDoc& operator=(const XsdDoc&) = delete;

    void LoadFromDoc(xmlDocPtr doc);
    void LoadFromMemory(const std::string& text);
    void LoadFromFile(const std::string& path);
    void set_doc_as_xml_doc(xmlDocPtr doc) { LoadFromDoc(doc); }

    xmlSchemaPtr get_doc() const { return schema_; }
    operator xmlSchemaPtr() const { return schema_; }
    // Replaces the pointer without freeing the earlier schema.
    void set_doc(xmlSchemaPtr schema) { schema_ = schema; }
    void DestroySchema();

    // The source text of the last successful compilation from memory.
    std::string ToString() const { return source_; }

    bool Validate(const XmlDocPtr& doc);
    bool Validate(const XmlDocPtr& doc, XmlStructuredError serror, void** ctx);
    // Validates only the first element (in document order) with the given local name.
    bool Validate(const XmlDocPtr& doc, const std::string& node);
    bool Validate(const XmlDocPtr& doc, const std::string& node, XmlStructuredError serror,
                  void** ctx);

    static xmlNodePtr searchNode(xmlNodePtr start, const unsigned char* name);

private:
    void Compile(xmlSchemaParserCtxtPtr ctxt, xmlDocPtr ownedDoc);
    void FreeSourceDoc();

    xmlSchemaPtr schema_ = nullptr;
    std::string source_;
    // The document the schema was compiled from; it lives as long as the schema.
    xmlDocPtr schema_doc_ = nullptr;
};

using XsdDocPtr = std::shared_ptr<XsdDoc>;

// One string value for a stylesheet parameter. The value reaches the stylesheet
// as exactly this text; it is never evaluated as an expression.
class QuotedStr {
public:
    QuotedStr() = default;
    QuotedStr(const std::string& value) : text_(value) {}
    QuotedStr(const char* value) : text_(value ? value : "") {}

    operator const char*() const { return text_.c_str(); }
    const std::string& str() const { return text_; }

    bool operator==(const QuotedStr& other) const { return text_ == other.text_; }

private:
    std::string text_;
};

using ParamMap = std::map<std::string, QuotedStr>;

// One compiled XSLT stylesheet.
class XslDoc {
public:
    XslDoc();
    explicit XslDoc(xsltStylesheetPtr stylesheet);
    explicit XslDoc(const std::string& text);
    // Takes the document over (also when it does not compile: it is freed then).
    explicit XslDoc(xmlDocPtr doc);
    virtual ~XslDoc();
    XslDoc(const XslDoc&) = delete;
    XslDoc& operator=(const XslDoc&) = delete;

    void LoadFromMemeory(const std::string& text);
    // Takes the document over (also when it does not compile: it is freed then).
    void LoadFromDoc(xmlDocPtr doc);
    void LoadFromFile(const std::string& path);

    xsltStylesheetPtr get_doc() const { return stylesheet_; }
    operator xsltStylesheetPtr() const { return stylesheet_; }
    void Destroy();

    // The source text of the stylesheet when it was compiled from memory;
    // empty otherwise.
    std::string ToString() const { return source_; }

    XmlDocPtr Transform(const XmlDocPtr& doc);
    // The result document, or an empty pointer when the transformation failed
    // or was stopped. A document that the stylesheet loads (document()) is
    // served only from the configuration's package, the cached schemas and
    // stylesheets of the configuration that the reference resolution serves
    // (RefDocumentLoader), and parsed without entities, DTD or network; every
    // other load is refused with an ERROR record and fails the transformation.
    XmlDocPtr Transform(const XmlDocPtr& doc, const ParamMap& params);

private:
    xsltStylesheetPtr stylesheet_ = nullptr;
    std::string source_;
};

using XslDocPtr = std::shared_ptr<XslDoc>;

}  // namespace kolvan
}  // namespace dorvel
