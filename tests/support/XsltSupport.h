// Helpers for the tests of the stylesheets' extension functions: the fixture's
// recipient credentials, a credential cache over them, and libxslt's generic
// error channel captured.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include <libxslt/xsltutils.h>

#include "model/Config.h"
#include "model/CredentialCache.h"
#include "model/DocumentLoader.h"
#include "model/XsltFunction.h"
#include "tests/support/ModelSupport.h"

namespace kvtest {

// Reads <folder>/<name><extension>, the way the certificate loader over HTTP
// reads <base>/<name>.<extension>.
class ExtensionFileLoader : public dorvel::kolvan::FileDocumentLoader {
public:
    ExtensionFileLoader(const std::string& folder, std::string extension)
        : FileDocumentLoader(folder), extension_(std::move(extension)) {}
    std::string LoadDocument(const std::string& name) override {
        return FileDocumentLoader::LoadDocument(name + extension_);
    }

private:
    std::string extension_;
};

inline std::string FixtureCert(const std::string& recipient) {
    return TrustCenterText("certs/" + recipient + ".crt");
}
inline std::string FixtureKey(const std::string& recipient) {
    return TrustCenterText("certs/" + recipient + ".key");
}

// Gives the configuration a credential cache over the fixture's certificates
// (and keys, when asked) for its current centre - centre 1 when none is
// selected -, loaded strictly, and points the extension functions at the
// configuration. The functions must have been registered before the
// stylesheets that call them were compiled.
inline std::shared_ptr<dorvel::kolvan::CredentialCache> UseFixtureCredentials(
    const std::shared_ptr<dorvel::kolvan::Config>& config, bool withKeys = false) {
    using namespace dorvel::kolvan;
    if (!config->get_current_center()) config->set_current_center_by_id(1);
    auto cache = std::make_shared<CredentialCache>(
        config, std::make_shared<ExtensionFileLoader>(TrustCenter("certs"), ".crt"),
        withKeys ? std::make_shared<ExtensionFileLoader>(TrustCenter("certs"), ".key")
                 : DocumentLoaderPtr());
    cache->Load(true);
    config->set_credential_cache(cache);
    XsltFunction::set_config(config);
    return cache;
}

// Collects what is written to libxslt's generic error channel while it lives;
// the channel set before comes back after.
class XsltErrorCapture {
public:
    XsltErrorCapture() : previous_(xsltGenericError), previousContext_(xsltGenericErrorContext) {
        xsltSetGenericErrorFunc(this, &XsltErrorCapture::Collect);
    }
    ~XsltErrorCapture() { xsltSetGenericErrorFunc(previousContext_, previous_); }
    XsltErrorCapture(const XsltErrorCapture&) = delete;
    XsltErrorCapture& operator=(const XsltErrorCapture&) = delete;

    const std::string& Text() const { return text_; }
    bool Contains(const std::string& part) const { return text_.find(part) != std::string::npos; }
    void Clear() { text_.clear(); }

private:
    static void Collect(void* ctx, const char* format, ...) {
        char buffer[4096];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        static_cast<XsltErrorCapture*>(ctx)->text_ += buffer;
    }

    xmlGenericErrorFunc previous_;
    void* previousContext_;
    std::string text_;
};

}  // namespace kvtest
