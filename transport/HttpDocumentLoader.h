// Document loaders that fetch named documents from the Trust Center over HTTP,
// through an HTTP client that the caller has set up (HIN proxy, time-out, and
// the security client that judges where a redirect may lead: see HttpClient.h).
#pragma once

#include <memory>
#include <string>

#include "model/DocumentLoader.h"

namespace dorvel {
namespace kolvan {

class HttpClient;

// Fetches base URL + "/" + name (no second "/" when the base ends with one; the
// name alone when the base is empty). The name is percent-encoded as a path: it
// cannot add a query or fragment, and no control character reaches the request.
class HttpDocumentLoader : public AbstractDocumentLoader {
public:
    HttpDocumentLoader();
    HttpDocumentLoader(std::shared_ptr<HttpClient> client, const std::string& base_url);
    // The body for a status from 200 to 299; otherwise, and for every failure of
    // the exchange, RuntimeException "HttpDocumentLoader::LoadDocument: unable to
    // load" with the URL (without its user information) as argument, code 0.
    std::string LoadDocument(const std::string& name) override;
    ~HttpDocumentLoader() override;

protected:
    std::shared_ptr<HttpClient> client_;
};

// An HTTP loader that fetches name + "." + extension: a recipient's certificate
// file for the recipient's name.
class CredentialHttpLoader : public HttpDocumentLoader {
public:
    CredentialHttpLoader(std::shared_ptr<HttpClient> client, const std::string& base_url);
    CredentialHttpLoader(std::shared_ptr<HttpClient> client, const std::string& base_url,
                         const std::string& extension);
    std::string LoadDocument(const std::string& name) override;
    ~CredentialHttpLoader() override;

    void set_extension(const std::string& extension) { extension_ = extension; }
    std::string get_extension() const { return extension_; }

private:
    std::string extension_;
};

// The name percent-encoded for a URL path: letters, digits, "-._~" and "/" stay,
// every other byte becomes %XX.
std::string EncodeUrlPath(const std::string& name);

}  // namespace kolvan
}  // namespace dorvel
