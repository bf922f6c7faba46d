#include "model/CredentialCache.h"

#include "foundation/Exception.h"
#include "model/Config.h"

namespace dorvel {
namespace kolvan {

using common::FileNotFoundException;
using common::RuntimeException;

CredentialCache::CredentialCache(std::weak_ptr<Config> config, DocumentLoaderPtr certLoader,
                                 DocumentLoaderPtr keyLoader)
    : config_(std::move(config)),
      cert_loader_(std::move(certLoader)),
      key_loader_(std::move(keyLoader)) {}

void CredentialCache::set_cert_loader(DocumentLoaderPtr loader) {
    cert_loader_ = std::move(loader);
    own_base_ = false;
    own_base_path_.clear();
}

void CredentialCache::FollowCenter(const std::string& centerUrl) {
    const std::string base = cert_loader_->get_base_path();
    if (!base.empty() && !(own_base_ && base == own_base_path_)) return;
    cert_loader_->set_base_path(centerUrl);
    own_base_ = true;
    own_base_path_ = centerUrl;
}

void CredentialCache::Load(bool strict, const CenterInfoPtr& given) {
    const std::shared_ptr<Config> config = config_.lock();
    if (!config) return;

    credential_list_.clear();
    const CenterInfoPtr center = given ? given : config->get_current_center();
    if (!center) return;
    const std::vector<std::string> recipients = center->get_rcpt_list();

    if (cert_loader_) FollowCenter(center->get_url());

    for (const std::string& name : recipients) {
        std::string certificate;
        try {
            if (!cert_loader_) throw RuntimeException("no certificate loader", 0);
            certificate = cert_loader_->LoadDocument(name);
        } catch (const RuntimeException&) {
            if (strict) throw FileNotFoundException("Could not load certificate file", name, 0);
            continue;
        }
        std::string key;
        if (key_loader_) {
            try {
                key = key_loader_->LoadDocument(name);
            } catch (const RuntimeException&) {
                throw FileNotFoundException("Could not load key file", name, 0);
            }
        }
        credential_list_.emplace_back(std::move(certificate), std::move(key));
    }

    if (!strict && credential_list_.empty())
        throw FileNotFoundException("Could not load any credential file", 0);
}

}  // namespace kolvan
}  // namespace dorvel
