// The XSLT extension module "urn:kolvan.CCode": the functions "Encrypt",
// "Decrypt" and "get-Person" that the Trust Center's stylesheets call.
//
// libxslt calls the module's Init for a transformation only when the
// stylesheet declares the namespace's prefix in extension-element-prefixes
// and the module was registered before the stylesheet was compiled: Register
// comes before any stylesheet that uses it is loaded.
#pragma once

#include <memory>

#include <libxml/xpathInternals.h>
#include <libxslt/xsltInternals.h>

namespace dorvel {
namespace kolvan {

class Config;

class XsltFunction {
public:
    XsltFunction() = delete;

    static constexpr const char* kNamespace = "urn:kolvan.CCode";

    // Registers the module with libxslt; registering again succeeds. Throws
    // RuntimeException "xsltRegisterExtModule failed" when libxslt refuses.
    static void Register();

    // The configuration through which the functions reach the credential cache;
    // both may be called from any thread (a transformation on another thread
    // sees the old or the new configuration, whole).
    static void set_config(std::weak_ptr<Config> config);
    static std::weak_ptr<Config> get_config();

    // libxslt's module hooks: Init registers the three functions for the
    // transformation context and keeps no module data.
    static void* Init(xsltTransformContextPtr ctxt, const xmlChar* uri);
    static void Shutdown(xsltTransformContextPtr ctxt, const xmlChar* uri, void* data);

    // The XPath functions. Each takes all of its arguments off the stack and
    // pushes exactly one result on success; on failure it pushes nothing and
    // writes its text to libxslt's generic error channel. No exception leaves
    // them, and none of them writes payload or person data anywhere.
    //
    // Encrypt(node-set): the S/MIME block of the first node's serialisation for
    // every certificate of the credential cache. The cache parses each
    // certificate once and checks it at every call: an expired, short or
    // signing-only one fails the call (CredentialCache::EncryptionCertificates).
    static void EXsltEncrypt(xmlXPathParserContextPtr ctxt, int nargs);
    // Decrypt(block): the first node of the decrypted fragment, or the decrypted
    // text when it is no well-balanced XML; the credentials are tried in turn.
    static void EXsltDecrypt(xmlXPathParserContextPtr ctxt, int nargs);
    // get-Person(name, first name, birth date YYYY-MM-DD, code): the person
    // code. A birth date of fewer than ten characters is passed on unchanged.
    static void EXsltGetPerson(xmlXPathParserContextPtr ctxt, int nargs);

private:
    static std::weak_ptr<Config> config_;
};

}  // namespace kolvan
}  // namespace dorvel
