#include "model/XmlDoc.h"

#include <climits>
#include <stdexcept>
#include <vector>

#include <libxml/parser.h>
#include <libxslt/documents.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltutils.h>

#include "foundation/Exception.h"
#include "foundation/Handles.h"
#include "foundation/Log.h"
#include "model/DocumentLoader.h"
#include "model/EntityLoader.h"
#include "model/XmlBounds.h"
#include "model/XmlErrors.h"

namespace dorvel {
namespace kolvan {

using common::RuntimeException;

namespace {

// Outside documents: no entity substitution, no DTD, no network.
constexpr int kDocumentParseOptions = XML_PARSE_NONET;
// Stylesheets: as above, CDATA sections merged into text as libxslt expects.
constexpr int kStylesheetParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA;
constexpr int kUnsafeParseOptions = XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR;

xsltDocLoaderFunc g_defaultDocLoader = nullptr;

// How many stylesheets may stand between a stylesheet and one that it
// includes or imports, through every level of includes and imports.
constexpr int kMaxStylesheetNesting = 64;

bool SameUri(const xmlDoc* doc, const xmlChar* uri) {
    return doc && doc->URL && xmlStrEqual(doc->URL, uri);
}

// Whether loading the stylesheet uri for the stylesheet being compiled would
// come back to one that is being compiled already (libxslt sees an include
// cycle and an import cycle, but not a cycle of both, and not at all through
// stylesheets compiled from memory, which have no URL), or nest too deep.
// Either would let libxslt recurse until the stack overflows.
const char* NestingRefusal(xsltStylesheetPtr style, const xmlChar* uri) {
    int depth = 0;
    for (xsltStylesheetPtr s = style; s; s = s->parent) {
        if (SameUri(s->doc, uri)) return "include or import cycle";
        for (xsltDocumentPtr d = s->includes; d; d = d->includes) {
            if (SameUri(d->doc, uri)) return "include or import cycle";
            ++depth;
        }
        if (++depth > kMaxStylesheetNesting) return "includes and imports nested too deep";
    }
    return nullptr;
}

// A document that a transformation loads (document()) comes from the
// configuration's own package, the cached schemas and stylesheets of the
// current configuration, parsed without entity substitution, DTD or network;
// any other name is refused, and the transformation fails.
xmlDocPtr PackageDocument(const xmlChar* uri, xmlDictPtr dict, int options, void* ctxt) {
    const std::string name = uri ? reinterpret_cast<const char*>(uri) : "";
    std::string text;
    if (name.empty() || !RefDocumentLoader::PackageText(name, text) ||
        text.size() > static_cast<size_t>(INT_MAX)) {
        KV_ERROR << "[XslDoc][document " << ReportedUri(name)
                 << " refused: not a document of the configuration's package]";
        if (ctxt)
            xsltTransformError(static_cast<xsltTransformContextPtr>(ctxt), nullptr, nullptr,
                               "document() refused\n");
        return nullptr;
    }
    // As libxslt's own loader: the document shares the transformation's names.
    return ReadBoundedXml(text.data(), text.size(), name.c_str(),
                          (options & ~kUnsafeParseOptions) | XML_PARSE_NONET, dict);
}

// Stylesheets that a stylesheet includes or imports are read with the same safe
// options as the stylesheet itself, and never in a cycle; documents that a
// transformation loads come from the configuration's package alone.
xmlDocPtr SafeDocLoader(const xmlChar* uri, xmlDictPtr dict, int options, void* ctxt,
                        xsltLoadType type) {
    if (type == XSLT_LOAD_DOCUMENT) return PackageDocument(uri, dict, options, ctxt);
    options = (options & ~kUnsafeParseOptions) | XML_PARSE_NONET;
    if (type == XSLT_LOAD_STYLESHEET && ctxt && uri) {
        if (const char* refusal = NestingRefusal(static_cast<xsltStylesheetPtr>(ctxt), uri)) {
            KV_ERROR << "[XslDoc][stylesheet " << ReportedUri(reinterpret_cast<const char*>(uri))
                     << " not loaded: " << refusal << "]";
            return nullptr;
        }
    }
    return g_defaultDocLoader(uri, dict, options, ctxt, type);
}

// The security preferences' read checks of a transformation: no network read;
// a file only when it names a document of the configuration's package (which
// the loader then serves from the package, never from the disk).
int RefuseNetworkRead(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
    const std::string uri = value ? value : "";
    KV_ERROR << "[XslDoc][network read of " << ReportedUri(uri) << " refused]";
    return 0;
}

int PackageReadOnly(xsltSecurityPrefsPtr, xsltTransformContextPtr, const char* value) {
    const std::string path = value ? value : "";
    std::string text;
    if (!path.empty() && RefDocumentLoader::PackageText(path, text)) return 1;
    KV_ERROR << "[XslDoc][file read of " << ReportedUri(path)
             << " refused: not a document of the configuration's package]";
    return 0;
}

// Process-wide libxslt settings made once: the safe stylesheet and document
// loader, the external entity loader, and the security preferences of every
// transformation (no file, folder or network writes; no network reads; file
// reads of the configuration's package only).
class XsltSafety {
public:
    XsltSafety() {
        InstallExternalEntityLoader(std::string());
        g_defaultDocLoader = xsltDocDefaultLoader;
        xsltSetLoaderFunc(SafeDocLoader);
        prefs_.reset(xsltNewSecurityPrefs());
        if (prefs_) {
            xsltSetSecurityPrefs(prefs_.get(), XSLT_SECPREF_WRITE_FILE, xsltSecurityForbid);
            xsltSetSecurityPrefs(prefs_.get(), XSLT_SECPREF_CREATE_DIRECTORY, xsltSecurityForbid);
            xsltSetSecurityPrefs(prefs_.get(), XSLT_SECPREF_WRITE_NETWORK, xsltSecurityForbid);
            xsltSetSecurityPrefs(prefs_.get(), XSLT_SECPREF_READ_NETWORK, RefuseNetworkRead);
            xsltSetSecurityPrefs(prefs_.get(), XSLT_SECPREF_READ_FILE, PackageReadOnly);
        }
    }
    xsltSecurityPrefsPtr prefs() const { return prefs_.get(); }

    static XsltSafety& Instance() {
        static XsltSafety safety;
        return safety;
    }

private:
    common::XsltSecurityPrefsHandle prefs_;
};

}  // namespace

// ---------------------------------------------------------------- XmlDoc

XmlDoc::XmlDoc() = default;

XmlDoc::XmlDoc(xmlDocPtr doc) : doc_(doc) {}

XmlDoc::XmlDoc(const std::string& text) {
    InstallExternalEntityLoader(std::string());
    doc_ = ReadBoundedXml(text.data(), text.size(), nullptr, kDocumentParseOptions);
}

XmlDoc::~XmlDoc() { FreeDoc(); }

void XmlDoc::LoadFromMemory(const std::string& text) {
    InstallExternalEntityLoader(std::string());
    FreeDoc();
    doc_ = ReadBoundedXml(text.data(), text.size(), nullptr, kDocumentParseOptions);
}

void XmlDoc::LoadFromFile(const std::string& path) {
    InstallExternalEntityLoader(std::string());
    FreeDoc();
    doc_ = xmlReadFile(path.c_str(), nullptr, kDocumentParseOptions);
}

std::string XmlDoc::ToString(const char* encoding) const {
    if (!doc_) throw std::logic_error("XmlDoc::ToString: no document");
    xmlChar* dumped = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(doc_, &dumped, &size, encoding);
    const common::XmlCharHandle buffer(dumped);
    if (!buffer) throw std::logic_error("XmlDoc::ToString: document could not be serialised");
    return std::string(reinterpret_cast<const char*>(buffer.get()), size > 0 ? size : 0);
}

void XmlDoc::FreeDoc() {
    if (doc_) {
        xmlFreeDoc(doc_);
        doc_ = nullptr;
    }
}

// ---------------------------------------------------------------- XsdDoc

XsdDoc::XsdDoc() = default;

XsdDoc::XsdDoc(xmlSchemaPtr schema) : schema_(schema) {}

XsdDoc::XsdDoc(xmlDocPtr doc) { LoadFromDoc(doc); }

XsdDoc::XsdDoc(const std::string& text) { LoadFromMemory(text); }

XsdDoc::~XsdDoc() {
    DestroySchema();
    FreeSourceDoc();
}

void XsdDoc::DestroySchema() {
    if (schema_) {
        xmlSchemaFree(schema_);
        schema_ = nullptr;
    }
}

void XsdDoc::FreeSourceDoc() {
    if (schema_doc_) {
        xmlFreeDoc(schema_doc_);
        schema_doc_ = nullptr;
    }
}

// Compiles with the given context (freed here); ownedDoc, when given, is the
// parsed document behind the context and is kept while the schema lives.
void XsdDoc::Compile(xmlSchemaParserCtxtPtr ctxt, xmlDocPtr ownedDoc) {
    common::XmlDocHandle doc(ownedDoc);
    xmlSchemaPtr schema = xmlSchemaParse(common::SchemaParserCtxtHandle(ctxt).get());
    FreeSourceDoc();
    schema_ = schema;
    if (schema_) schema_doc_ = doc.release();
}

void XsdDoc::LoadFromDoc(xmlDocPtr doc) {
    InstallExternalEntityLoader(std::string());
    DestroySchema();
    common::XmlDocHandle copy(doc ? xmlCopyDoc(doc, 1) : nullptr);
    xmlSchemaParserCtxtPtr ctxt = copy ? xmlSchemaNewDocParserCtxt(copy.get()) : nullptr;
    if (!ctxt) throw RuntimeException("XsdDoc::LoadFromDoc: unable to parse schema from doc", 0);
    Compile(ctxt, copy.release());
}

void XsdDoc::LoadFromMemory(const std::string& text) {
    InstallExternalEntityLoader(std::string());
    DestroySchema();
    if (text.empty())
        throw RuntimeException("XsdDoc::LoadFromMemory: unable to create schema parser context",
                               0);
    common::XmlDocHandle doc(ReadBoundedXml(text.data(), text.size(), nullptr, kDocumentParseOptions));
    if (!doc) return;  // not XML: no schema, source unchanged
    xmlSchemaParserCtxtPtr ctxt = xmlSchemaNewDocParserCtxt(doc.get());
    if (!ctxt)
        throw RuntimeException("XsdDoc::LoadFromMemory: unable to create schema parser context",
                               0);
    Compile(ctxt, doc.release());
    if (schema_) source_ = text;
}

void XsdDoc::LoadFromFile(const std::string& path) {
    InstallExternalEntityLoader(std::string());
    DestroySchema();
    xmlSchemaParserCtxtPtr ctxt = xmlSchemaNewParserCtxt(path.c_str());
    if (!ctxt)
        throw RuntimeException("XsdDoc::LoadFromFile: unable to create schema parser context", 0);
    Compile(ctxt, nullptr);
}

bool XsdDoc::Validate(const XmlDocPtr& doc) { return Validate(doc, nullptr, nullptr); }

bool XsdDoc::Validate(const XmlDocPtr& doc, XmlStructuredError serror, void** ctx) {
    if (!schema_) throw RuntimeException("XsdDoc::Validate: no schem available", 0);
    const common::SchemaValidCtxtHandle vctxt(xmlSchemaNewValidCtxt(schema_));
    if (!vctxt)
        throw RuntimeException("XsdDoc::Validate: unable to create validation context", 0);
    if (!doc || !doc->get_doc())
        throw RuntimeException("XsdDoc::Validate: doc is not a valid xml document", 0);
    xmlSchemaSetValidStructuredErrors(vctxt.get(), serror, static_cast<void*>(ctx));
    return xmlSchemaValidateDoc(vctxt.get(), doc->get_doc()) == 0;
}

bool XsdDoc::Validate(const XmlDocPtr& doc, const std::string& node) {
    return Validate(doc, node, nullptr, nullptr);
}

bool XsdDoc::Validate(const XmlDocPtr& doc, const std::string& node, XmlStructuredError serror,
                      void** ctx) {
    if (!schema_) throw RuntimeException("XsdDoc::Validate: no schem available", 0);
    if (!doc || !doc->get_doc())
        throw RuntimeException("XsdDoc::Validate: doc is not a valid xml document", 0);
    auto copy = std::make_shared<XmlDoc>(xmlCopyDoc(doc->get_doc(), 1));
    xmlNodePtr root = copy->get_doc() ? xmlDocGetRootElement(copy->get_doc()) : nullptr;
    if (!root) throw RuntimeException("XsdDoc::Validate: empty document", 0);
    xmlNodePtr found = searchNode(root, reinterpret_cast<const xmlChar*>(node.c_str()));
    if (!found) throw RuntimeException("XsdDoc::Validate: no subnote found", 0);
    xmlNodePtr former = xmlDocSetRootElement(copy->get_doc(), found);
    // The former root still holds the namespace declarations that the new root
    // refers to, so it goes only after the validation (before the copy itself).
    const common::XmlNodeHandle guard(former != found ? former : nullptr);
    return Validate(copy, serror, ctx);
}

xmlNodePtr XsdDoc::searchNode(xmlNodePtr start, const unsigned char* name) {
    for (xmlNodePtr cur = start; cur; cur = cur->next) {
        if (cur->name && xmlStrcmp(cur->name, name) == 0) return cur;
        if (cur->children) {
            if (xmlNodePtr found = searchNode(cur->children, name)) return found;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- XslDoc

XslDoc::XslDoc() = default;

XslDoc::XslDoc(xsltStylesheetPtr stylesheet) : stylesheet_(stylesheet) {}

XslDoc::XslDoc(const std::string& text) { LoadFromMemeory(text); }

XslDoc::XslDoc(xmlDocPtr doc) { LoadFromDoc(doc); }

XslDoc::~XslDoc() { Destroy(); }

void XslDoc::Destroy() {
    if (stylesheet_) {
        xsltFreeStylesheet(stylesheet_);
        stylesheet_ = nullptr;
    }
}

void XslDoc::LoadFromMemeory(const std::string& text) {
    XsltSafety::Instance();
    xmlDocPtr doc = ReadBoundedXml(text.data(), text.size(), nullptr, kStylesheetParseOptions);
    if (!doc) throw RuntimeException("XslDoc::LoadFromMemeory: unable to parse xsl from memory", 0);
    LoadFromDoc(doc);  // takes the document
    source_ = text;
}

void XslDoc::LoadFromDoc(xmlDocPtr doc) {
    XsltSafety::Instance();
    Destroy();
    source_.clear();
    common::XmlDocHandle owned(doc);
    stylesheet_ = owned ? xsltParseStylesheetDoc(owned.get()) : nullptr;
    // libxslt leaves a document it could not compile to the caller.
    if (!stylesheet_) throw RuntimeException("XslDoc::LoadFromDoc: unable to parse xsl from doc", 0);
    owned.release();
}

void XslDoc::LoadFromFile(const std::string& path) {
    XsltSafety::Instance();
    Destroy();
    source_.clear();
    common::XmlDocHandle doc(xmlReadFile(path.c_str(), nullptr, kStylesheetParseOptions));
    stylesheet_ = doc ? xsltParseStylesheetDoc(doc.get()) : nullptr;
    if (!stylesheet_) throw RuntimeException("XslDoc::LoadFromFile: unable to parse xsl from file", 0);
    doc.release();
}

XmlDocPtr XslDoc::Transform(const XmlDocPtr& doc) { return Transform(doc, ParamMap()); }

XmlDocPtr XslDoc::Transform(const XmlDocPtr& doc, const ParamMap& params) {
    if (!stylesheet_)
        throw RuntimeException("XslDoc::Transform: unable to transform because xsl is not valid",
                               0);
    if (!doc || !doc->get_doc())
        throw RuntimeException("XslDoc::Transform: unable to transform because doc is not valid",
                               0);

    common::XsltTransformCtxtHandle ctxt(xsltNewTransformContext(stylesheet_, doc->get_doc()));
    if (!ctxt) return XmlDocPtr();
    xsltSecurityPrefsPtr prefs = XsltSafety::Instance().prefs();
    // Without its security preferences no transformation runs.
    if (!prefs || xsltSetCtxtSecurityPrefs(prefs, ctxt.get()) != 0) return XmlDocPtr();
    // What the transformation parses (document()) gets no entities, DTD or network.
    xsltSetCtxtParseOptions(ctxt.get(), kStylesheetParseOptions);

    bool paramsOk = true;
    if (!params.empty()) {
        // Bound as literal strings: libxslt never evaluates the values.
        std::vector<const char*> array;
        array.reserve(params.size() * 2 + 2);
        for (const auto& [name, value] : params) {
            array.push_back(name.c_str());
            array.push_back(value);
        }
        array.push_back(nullptr);
        array.push_back(nullptr);
        paramsOk = xsltQuoteUserParams(ctxt.get(), array.data()) == 0;
    }

    common::XmlDocHandle result;
    if (paramsOk)
        result.reset(xsltApplyStylesheetUser(stylesheet_, doc->get_doc(), nullptr, nullptr, nullptr,
                                             ctxt.get()));
    const bool failed = !paramsOk || ctxt->state == XSLT_STATE_ERROR ||
                        ctxt->state == XSLT_STATE_STOPPED || !result;
    ctxt.reset();
    if (failed) return XmlDocPtr();
    return std::make_shared<XmlDoc>(result.release());
}

}  // namespace kolvan
}  // namespace dorvel
