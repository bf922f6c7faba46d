// Owning holders for the C libraries' handles: each frees its handle with the
// library's own function when it goes (a null handle is left alone), so that
// no early return or exception can leak one.
//
//   XmlDocHandle doc(xmlReadMemory(...));
//   if (!doc) return;
//   use(doc.get());
//   return doc.release();  // hands the document on
#pragma once

#include <unistd.h>

#include <memory>
#include <utility>

#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlschemas.h>
#include <libxml/xpath.h>
#include <libxslt/security.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace dorvel {
namespace common {

// A deleter that calls Free on the handle.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* handle) const noexcept {
        Free(handle);
    }
};

// A unique_ptr over a C handle freed by Free.
template <class T, auto Free>
using CHandle = std::unique_ptr<T, FreeWith<Free>>;

namespace handles {
// libxml2's xmlFree and OpenSSL's OPENSSL_free are no plain functions.
inline void FreeXmlMemory(void* p) { xmlFree(p); }
inline void FreeOpenSslMemory(void* p) { OPENSSL_free(p); }
inline void FreeX509Stack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
}  // namespace handles

// libxml2
using XmlDocHandle = CHandle<xmlDoc, xmlFreeDoc>;
using XmlNodeHandle = CHandle<xmlNode, xmlFreeNode>;
using XmlNodeListHandle = CHandle<xmlNode, xmlFreeNodeList>;
using XmlCharHandle = CHandle<xmlChar, handles::FreeXmlMemory>;
using XmlBufferHandle = CHandle<xmlBuffer, xmlBufferFree>;
using XmlUriHandle = CHandle<xmlURI, xmlFreeURI>;
using XPathObjectHandle = CHandle<xmlXPathObject, xmlXPathFreeObject>;
using SchemaParserCtxtHandle = CHandle<xmlSchemaParserCtxt, xmlSchemaFreeParserCtxt>;
using SchemaValidCtxtHandle = CHandle<xmlSchemaValidCtxt, xmlSchemaFreeValidCtxt>;
using SchemaHandle = CHandle<xmlSchema, xmlSchemaFree>;

// libxslt
using XsltStylesheetHandle = CHandle<xsltStylesheet, xsltFreeStylesheet>;
using XsltTransformCtxtHandle = CHandle<xsltTransformContext, xsltFreeTransformContext>;
using XsltSecurityPrefsHandle = CHandle<xsltSecurityPrefs, xsltFreeSecurityPrefs>;

// OpenSSL
using BioHandle = CHandle<BIO, BIO_free>;
using X509Handle = CHandle<X509, X509_free>;
using X509StackHandle = CHandle<STACK_OF(X509), handles::FreeX509Stack>;
using X509StoreHandle = CHandle<X509_STORE, X509_STORE_free>;
using CmsContentInfoHandle = CHandle<CMS_ContentInfo, CMS_ContentInfo_free>;
using EvpPkeyHandle = CHandle<EVP_PKEY, EVP_PKEY_free>;
using Pkcs7Handle = CHandle<PKCS7, PKCS7_free>;
using EvpEncodeCtxHandle = CHandle<EVP_ENCODE_CTX, EVP_ENCODE_CTX_free>;
using OpenSslBytesHandle = CHandle<unsigned char, handles::FreeOpenSslMemory>;

// A file descriptor, closed when the holder goes; -1 holds none.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and holds fd.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor now; close's result (0 when none was held).
    int close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

private:
    int fd_ = -1;
};

}  // namespace common
}  // namespace dorvel
