/*
 * Implements three XPath extension functions on top of libxslt's module mechanism. Register ties
 * the namespace to Init, and Init adds the functions to a transformation context. A function takes
 * its arguments from the XPath value stack, hands them to the encryption or person code and pushes
 * the result back. Encrypt and Decrypt reach their certificates and credentials through a shared
 * weak pointer to the configuration, so set_config has to run before them and the configuration's
 * owner has to keep it alive. C++ exceptions are caught inside the functions because their callers
 * are C code.
 */
#include "model/XsltFunction.h"

#include <climits>
#include <mutex>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxslt/extensions.h>
#include <libxslt/variables.h>
#include <libxslt/xsltutils.h>

#include "foundation/Exception.h"
#include "foundation/Handles.h"
#include "foundation/Log.h"
#include "foundation/Utf8String.h"
#include "model/Config.h"
#include "model/CredentialCache.h"
#include "model/PersonCode.h"
#include "model/SMIMECrypto.h"

namespace dorvel {
namespace kolvan {

std::weak_ptr<Config> XsltFunction::config_;

namespace {

// Guards config_: the main thread sets it while transformations on other threads
// read it from libxslt's callbacks.
std::mutex& ConfigMutex() {
    // Built on first use, which C++ makes thread-safe, so no initialisation order between files
    // matters.
    static std::mutex m;
    return m;
}

using common::RuntimeException;
using common::Utf8String;

using XPathObjectPtr = common::XPathObjectHandle;
using BufferPtr = common::XmlBufferHandle;

// Texts go out as data, never as a format.
void Report(const std::string& text) {
    xsltGenericError(xsltGenericErrorContext, "%s", text.c_str());
}

// Frees the arguments of a call with the wrong argument count, so that they do not stay on the
// stack as operands of the surrounding expression. Stops early when the stack runs out.
void PopAll(xmlXPathParserContextPtr ctxt, int nargs) {
    for (int i = 0; i < nargs; ++i) {
        XPathObjectPtr object(valuePop(ctxt));
        if (!object) break;
    }
}

// The string value of the top of the stack, taken off it; nothing when the
// stack is empty or the conversion fails. Sets no XPath error.
std::optional<std::string> PopString(xmlXPathParserContextPtr ctxt) {
    XPathObjectPtr object(valuePop(ctxt));
    if (!object) return std::nullopt;
    common::XmlCharHandle text(xmlXPathCastToString(object.get()));
    if (!text) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text.get()));
}

xmlDocPtr ContextDoc(xmlXPathParserContextPtr ctxt) {
    return ctxt->context ? ctxt->context->doc : nullptr;
}

// The encrypted block of the argument's first node, or nothing.
std::optional<std::string> EncryptFirstNode(xmlXPathParserContextPtr ctxt,
                                            const std::weak_ptr<Config>& weakConfig) {
    // Taken off the stack before any check, so a wrong type or a missing configuration leaves no
    // argument behind. The handle keeps the object, and with it the node set, until the function
    // returns.
    XPathObjectPtr argument(valuePop(ctxt));
    if (!argument) return std::nullopt;
    if (argument->type != XPATH_NODESET && argument->type != XPATH_XSLT_TREE) return std::nullopt;
    if (!argument->nodesetval || argument->nodesetval->nodeNr < 1) return std::nullopt;
    xmlNodePtr node = argument->nodesetval->nodeTab[0];

    const std::shared_ptr<Config> config = weakConfig.lock();
    if (!config) return std::nullopt;
    const std::shared_ptr<CredentialCache> cache = config->get_credential_cache();
    if (!cache) return std::nullopt;

    BufferPtr buffer(xmlBufferCreate());
    if (!buffer) return std::nullopt;
    // Level 2 and format 1 govern the indentation of the dump, so changing them changes the text
    // that is encrypted. A result of 0 or below means there is nothing usable in the buffer.
    if (xmlNodeDump(buffer.get(), ContextDoc(ctxt), node, 2, 1) <= 0) return std::nullopt;
    const std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                           static_cast<size_t>(xmlBufferLength(buffer.get())));

    // Parsed once per cache, checked at each use (an unusable certificate is
    // logged and throws: the transformation fails).
    const std::vector<RecipientCertificatePtr> certificates = cache->EncryptionCertificates();
    std::string block;
    SMIMECrypto().Encrypt(certificates, text, block);
    return block;
}

// Changes A to Z alone and ignores the locale, so "ISO-8859-1" compares equal to "iso-8859-1" on
// any system.
std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Brings the decrypted text into the encoding in which the document's parser
// reads it.
void MatchEncoding(xmlXPathParserContextPtr ctxt, std::string& text) {
    const xmlDocPtr doc = ContextDoc(ctxt);
    // A document that declares no encoding counts as UTF-8. Encodings other than the two below
    // leave the text as it is.
    const std::string encoding =
        LowerAscii(doc && doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : "utf-8");
    if (encoding == "utf-8") {
        if (!Utf8String::IsUtf8(text)) text = Utf8String(text, Utf8String::Detect).UTF8();
    } else if (encoding == "iso-8859-1") {
        // Pure ASCII passes the IsUtf8 test as well, but its bytes are the same in both encodings.
        if (Utf8String::IsUtf8(text)) text = Utf8String(text, Utf8String::Detect).ISO();
    }
}

// The first node of the text parsed as a well-balanced fragment at the context
// node, in a result tree fragment that the transformation frees; the text
// itself when it does not parse.
xmlXPathObjectPtr DecryptedValue(xmlXPathParserContextPtr ctxt, const std::string& text) {
    xmlNodePtr contextNode = ctxt->context ? ctxt->context->node : nullptr;
    xsltTransformContextPtr transform = xsltXPathGetTransformContext(ctxt);
    // The parser takes the length as an int, so a longer text skips parsing and comes back as a
    // string.
    if (contextNode && transform && text.size() <= static_cast<size_t>(INT_MAX)) {
        xmlNodePtr parsedList = nullptr;
        // Parser messages would quote the decrypted text: they stay quiet.
        const xmlParserErrors parsed =
            xmlParseInNodeContext(contextNode, text.data(), static_cast<int>(text.size()),
                                  XML_PARSE_NOERROR | XML_PARSE_NOWARNING, &parsedList);
        // Owns all parsed siblings and frees them on return; the result uses a copy of the first
        // one.
        const common::XmlNodeListHandle list(parsedList);
        if (parsed == XML_ERR_OK) {
            XPathObjectPtr result(xmlXPathNewNodeSet(nullptr));
            // A parse that succeeds without yielding a node skips this block and returns an empty
            // node-set, not the text.
            if (result && list) {
                // The parsed nodes belong to the context's document; a copy in a
                // fragment of the transformation carries its own namespaces.
                xmlDocPtr container = xsltCreateRVT(transform);
                common::XmlNodeHandle copy(container ? xmlDocCopyNode(list.get(), container, 1)
                                                     : nullptr);
                // Registered whether or not the copy succeeded: from here on the transformation
                // owns the container and frees it.
                if (container) xsltRegisterLocalRVT(transform, container);
                // The container is still empty, so xmlAddChild cannot merge a text node into a
                // neighbour and free it. Once added, the copy belongs to the container, hence
                // release; if adding fails, the handle still frees it.
                if (copy && xmlAddChild(reinterpret_cast<xmlNodePtr>(container), copy.get())) {
                    xmlXPathNodeSetAddUnique(result->nodesetval, copy.release());
                } else {
                    // The null result makes EXsltDecrypt report a failure instead of passing on an
                    // empty node-set.
                    result.reset();
                }
            }
            return result.release();
        }
    }
    // libxml2 duplicates the string, so the caller's text may go away. A zero byte would end it
    // early.
    return xmlXPathNewString(reinterpret_cast<const xmlChar*>(text.c_str()));
}

}  // namespace

void XsltFunction::Register() {
    if (xsltRegisterExtModule(reinterpret_cast<const xmlChar*>(kNamespace), Init, Shutdown) != 0)
        throw RuntimeException("xsltRegisterExtModule failed", 0);
}

void XsltFunction::set_config(std::weak_ptr<Config> config) {
    std::lock_guard<std::mutex> lock(ConfigMutex());
    // A weak pointer is stored, so the XPath functions do not prolong the configuration's life.
    config_ = std::move(config);
}

std::weak_ptr<Config> XsltFunction::get_config() {
    std::lock_guard<std::mutex> lock(ConfigMutex());
    // The copy is made under the mutex; callers lock() it afterwards, which needs no mutex, and
    // get null once the configuration is gone.
    return config_;
}

void* XsltFunction::Init(xsltTransformContextPtr ctxt, const xmlChar* uri) {
    xsltRegisterExtFunction(ctxt, reinterpret_cast<const xmlChar*>("Encrypt"), uri, EXsltEncrypt);
    xsltRegisterExtFunction(ctxt, reinterpret_cast<const xmlChar*>("Decrypt"), uri, EXsltDecrypt);
    xsltRegisterExtFunction(ctxt, reinterpret_cast<const xmlChar*>("get-Person"), uri,
                            EXsltGetPerson);
    return nullptr;
}

void XsltFunction::Shutdown(xsltTransformContextPtr, const xmlChar*, void*) {}

// Success returns from inside the try block. A wrong argument count, an empty result of
// EncryptFirstNode, a failed allocation and an exception all fall through to the one report at the
// end.
void XsltFunction::EXsltEncrypt(xmlXPathParserContextPtr ctxt, int nargs) {
    if (!ctxt) return;
    try {
        if (nargs != 1) {
            PopAll(ctxt, nargs);
        } else if (const std::optional<std::string> block = EncryptFirstNode(ctxt, get_config())) {
            if (xmlXPathObjectPtr result =
                    xmlXPathNewString(reinterpret_cast<const xmlChar*>(block->c_str()))) {
                valuePush(ctxt, result);
                return;
            }
        }
    } catch (...) {
        // Reported below without the exception's text.
    }
    Report("Encrypt() failed\n");
}

void XsltFunction::EXsltDecrypt(xmlXPathParserContextPtr ctxt, int nargs) {
    if (!ctxt) return;
    try {
        KV_DEBUG << "[XsltFunction::EXsltDecrypt][decrypt pkcs7 block]";
        if (nargs != 1) {
            PopAll(ctxt, nargs);
            Report("Decrypt() failed\n");
            return;
        }
        // Popped before the configuration is examined, so the exceptions below leave no argument
        // on the stack. A missing value is rejected further down.
        const std::optional<std::string> data = PopString(ctxt);

        const std::shared_ptr<Config> config = get_config().lock();
        if (!config) throw RuntimeException("[XsltFunction::EXsltDecrypt][no node to decrypt]", 0);
        const std::shared_ptr<CredentialCache> cache = config->get_credential_cache();
        if (!cache)
            throw RuntimeException("[XsltFunction::EXsltDecrypt][no credential cache available]", 0);
        if (!data) throw RuntimeException("no node to encrypt because of invalid config", 0);

        // A reference into the cache: the local shared pointer keeps the list alive through the
        // loop.
        const CredentialCache::CredentialList& credentials = cache->get_credential_list();
        if (credentials.empty()) return;

        SMIMECrypto crypto;
        std::optional<std::string> text;
        // Stops at the first credential that decrypts. If the third of three fits, i is 0 and 1
        // for the failed attempts and 2 for the one that sets text.
        for (size_t i = 0; i < credentials.size() && !text; ++i) {
            try {
                // Fresh for each attempt, so partial output of a failed one cannot reach the
                // result.
                std::string result;
                crypto.Decrypt(credentials[i].second, credentials[i].first, *data, result);
                text = std::move(result);
            } catch (const Pkcs7WrongCertificateException& e) {
                // With several credentials a mismatch is an expected outcome, so it is a warning.
                // Both handlers let the loop go on; an exception of another type ends it and
                // reaches the outer catch.
                KV_WARN << "[XsltFunction::EXsltDecrypt][block was not encrypted with credential nr "
                        << i << "][" << e.Message() << "]";
            } catch (const RuntimeException& e) {
                KV_ERROR << "[XsltFunction::EXsltDecrypt][problem with credential nr " << i << "]["
                         << e.Message() << "]";
            }
        }
        if (!text) throw RuntimeException("[XsltFunction::EXsltDecrypt][decrypt failed]", 0);

        // Has to come before DecryptedValue, whose parser reads the bytes in the document's
        // encoding.
        MatchEncoding(ctxt, *text);
        xmlXPathObjectPtr value = DecryptedValue(ctxt, *text);
        if (!value) throw std::bad_alloc();
        valuePush(ctxt, value);
    } catch (const RuntimeException& e) {
        Report("Decrypt() failed: " + e.DisplayText() + "\n");
    } catch (...) {
        Report("Decrypt() failed\n");
    }
}

void XsltFunction::EXsltGetPerson(xmlXPathParserContextPtr ctxt, int nargs) {
    if (!ctxt) return;
    // Large enough for both messages: the longer one has 60 fixed characters, and an int adds at
    // most 11.
    char line[96];
    try {
        if (nargs != 4) {
            PopAll(ctxt, nargs);
            std::snprintf(line, sizeof line,
                          "get-Person() failed: insufficient args (%d args instead of 4)\n", nargs);
            Report(line);
            return;
        }
        // The last argument is on top of the stack, so they come off in reverse: code, birth date,
        // first name, name.
        std::optional<std::string> code = PopString(ctxt);
        std::optional<std::string> birthDate = PopString(ctxt);
        std::optional<std::string> firstName = PopString(ctxt);
        std::optional<std::string> name = PopString(ctxt);

        // YYYY-MM-DD to YYYYMMDD, whatever stands at the separators' places; a
        // shorter text goes on as it is and meets the person code's own checks.
        if (birthDate && birthDate->size() >= 10) {
            const std::string& d = *birthDate;
            // "1980-05-17" becomes "19800517", and anything after the tenth character is dropped.
            // The right side is complete before the assignment, so d may refer to the string being
            // replaced.
            birthDate = d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2);
        }

        // getPersonCode strips its inputs in place.
        auto buffer = [](std::optional<std::string>& text) -> char* {
            // Hands out the local copy's own writable, zero-terminated memory, or null for an
            // argument that could not be read.
            return text ? text->data() : nullptr;
        };
        // Its size is not passed along, so it has to hold the longest code getPersonCode writes.
        // Zero-filled, it is a valid empty string from the start.
        char out[31] = {};
        const int result = getPersonCode(buffer(name), buffer(firstName), buffer(birthDate),
                                         buffer(code), out);
        if (result != 0) {
            std::snprintf(line, sizeof line, "get-Person() failed: code %d\n", result);
            Report(line);
            return;
        }
        if (xmlXPathObjectPtr value = xmlXPathNewCString(out)) valuePush(ctxt, value);
    } catch (...) {
        Report("get-Person() failed\n");
    }
}

}  // namespace kolvan
}  // namespace dorvel
