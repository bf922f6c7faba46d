/*
 * Fetches a named document by HTTP GET and returns its body, or throws the same exception whatever
 * went wrong in the exchange. LoadDocument joins the base and the encoded name, checks the result
 * and hands it to the shared HttpClient; CredentialHttpLoader appends its extension and then takes
 * the same path.
 */
#include "transport/HttpDocumentLoader.h"

#include <utility>

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/LogRedact.h"
#include "transport/HttpClient.h"

namespace dorvel {
namespace kolvan {

namespace {

// The bytes are compared unsigned, so those of UTF-8 letters (0x80 and above) do not count as
// control characters.
bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

std::string EncodeUrlPath(const std::string& name) { return PercentEncode(name, "-._~/"); }

// Leaves client_ null; LoadDocument then fails with its usual exception before any exchange.
HttpDocumentLoader::HttpDocumentLoader() {}

HttpDocumentLoader::HttpDocumentLoader(std::shared_ptr<HttpClient> client, const std::string& base_url)
    : AbstractDocumentLoader(base_url), client_(std::move(client)) {
    KV_DEBUG << "[HttpDocumentLoader::HttpDocumentLoader][create: base_path_="
             << common::StripUrlUserInfo(base_path_) << "]";
}

HttpDocumentLoader::~HttpDocumentLoader() {}

std::string HttpDocumentLoader::LoadDocument(const std::string& name) {
    KV_DEBUG << "[HttpDocumentLoader::LoadDocument]";
    std::string url = base_path_;
    if (!url.empty() && url.back() != '/') url += '/';
    url += EncodeUrlPath(name);
    const char* const failure = "HttpDocumentLoader::LoadDocument: unable to load";
    // The URL as records and the failure's text show it (the failure is logged
    // by its catchers).
    const std::string shown = common::StripUrlUserInfo(url);
    // Failures in this block meet at the throw below the handler: the exception for a null client
    // is caught too, and a status such as 404 falls out of the block.
    try {
        KV_DEBUG << "[HttpDocumentLoader::LoadDocument][url=" << shown << "]";
        // The base comes from a downloaded configuration too.
        if (!client_ || HasControlCharacter(url)) throw common::RuntimeException(failure, shown, 0);
        client_->Get(url);
        const int status = client_->HttpCode();
        KV_DEBUG << "[HttpDocumentLoader::LoadDocument][http code=" << status << "]";
        if (status >= 200 && status <= 299) {
            std::string result = client_->Reply();
            KV_DEBUG << "[HttpDocumentLoader::LoadDocument][successful load: "
                     << common::StripUrlUserInfo(base_path_ + "/" + name) << "]";
            return result;
        }
    } catch (...) {
    }
    throw common::RuntimeException(failure, shown, 0);
}

CredentialHttpLoader::CredentialHttpLoader(std::shared_ptr<HttpClient> client,
                                           const std::string& base_url)
    : HttpDocumentLoader(std::move(client), base_url) {}

CredentialHttpLoader::CredentialHttpLoader(std::shared_ptr<HttpClient> client,
                                           const std::string& base_url, const std::string& extension)
    : HttpDocumentLoader(std::move(client), base_url), extension_(extension) {}

CredentialHttpLoader::~CredentialHttpLoader() {}

// With the extension "cer" the name "sample" is fetched as "sample.cer"; the joined name is then
// encoded as a whole.
std::string CredentialHttpLoader::LoadDocument(const std::string& name) {
    return HttpDocumentLoader::LoadDocument(name + "." + extension_);
}

}  // namespace kolvan
}  // namespace dorvel
