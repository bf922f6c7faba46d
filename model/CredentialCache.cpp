/*
 * Fetches the certificate and key texts of a center's recipients through document loaders and
 * hands out parsed certificates for encryption. Load fills credential_list_ and recipients_ in
 * step, and EncryptionCertificates parses from that list on demand, keeping results in parsed_
 * under their PEM text. The mutex covers parsed_ alone, so the lists must not change while another
 * thread reads them.
 */
#include "model/CredentialCache.h"

#include <ctime>
#include <set>

#include "foundation/Exception.h"
#include "foundation/Log.h"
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
    // The mark belongs to the old loader. If it stayed, a new loader whose base happens to equal
    // the old center's URL would be redirected by the next Load.
    own_base_ = false;
    own_base_path_.clear();
}

void CredentialCache::FollowCenter(const std::string& centerUrl) {
    const std::string base = cert_loader_->get_base_path();
    // With an empty base, center A's URL is set and remembered; on a change to center B the base
    // still equals it and is replaced. A base the caller has changed meanwhile no longer matches
    // and stays.
    if (!base.empty() && !(own_base_ && base == own_base_path_)) return;
    cert_loader_->set_base_path(centerUrl);
    own_base_ = true;
    own_base_path_ = centerUrl;
}

void CredentialCache::Load(bool strict, const CenterInfoPtr& given) {
    const std::shared_ptr<Config> config = config_.lock();
    if (!config) return;

    // parsed_ is left alone until the list is refilled, so a certificate that is listed again need
    // not be parsed again.
    credential_list_.clear();
    recipients_.clear();
    try {
        LoadList(config, strict, given);
    } catch (...) {
        // Credentials loaded before the failure remain in the list, and their parsed certificates
        // are kept with them.
        ForgetUnlisted();
        throw;
    }
    ForgetUnlisted();
}

void CredentialCache::LoadList(const std::shared_ptr<Config>& config, bool strict,
                               const CenterInfoPtr& given) {
    const CenterInfoPtr center = given ? given : config->get_current_center();
    if (!center) return;
    const std::vector<std::string> recipients = center->get_rcpt_list();

    if (cert_loader_) FollowCenter(center->get_url());

    for (const std::string& name : recipients) {
        std::string certificate;
        try {
            // Thrown inside the try so that a missing loader counts as a failed fetch: an
            // exception when strict, a skipped recipient otherwise.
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
        // Both lists grow only after both fetches succeeded, so equal indexes belong together. If
        // B of A, B, C is skipped, index 1 means C in both.
        credential_list_.emplace_back(std::move(certificate), std::move(key));
        recipients_.push_back(name);
    }

    // When strict, a failed fetch has already thrown, so an empty list there means a center
    // without recipients and is accepted.
    if (!strict && credential_list_.empty())
        throw FileNotFoundException("Could not load any credential file", 0);
}

void CredentialCache::set_credential_list(const CredentialList& list) {
    credential_list_ = list;
    recipients_.clear();
    ForgetUnlisted();
}

void CredentialCache::ForgetUnlisted() const {
    std::set<std::string> listed;
    for (const Credential& credential : credential_list_) listed.insert(credential.first);
    std::lock_guard<std::mutex> lock(parsed_mutex_);
    for (auto it = parsed_.begin(); it != parsed_.end();)
        it = listed.count(it->first) ? std::next(it) : parsed_.erase(it);
}

std::vector<RecipientCertificatePtr> CredentialCache::EncryptionCertificates() const {
    std::vector<RecipientCertificatePtr> certificates;
    certificates.reserve(credential_list_.size());
    // Taken once, so that the whole list is judged against the same moment.
    const std::time_t now = std::time(nullptr);
    for (size_t i = 0; i < credential_list_.size(); ++i) {
        const std::string& pem = credential_list_[i].first;
        RecipientCertificatePtr certificate;
        {
            std::lock_guard<std::mutex> lock(parsed_mutex_);
            const auto found = parsed_.find(pem);
            if (found != parsed_.end()) certificate = found->second;
        }
        // Captures by reference and so sees the certificate as it is when called: after a failed
        // parse it is still null, and without recipient names the third entry is reported as "nr
        // 3".
        const auto name = [&] {
            if (i < recipients_.size()) return recipients_[i];
            return certificate ? certificate->Subject() : "nr " + std::to_string(i + 1);
        };
        if (!certificate) {
            // Parsed without the lock: a second thread may parse it too, and
            // the first one stored is kept.
            try {
                certificate = std::make_shared<const RecipientCertificate>(pem);
            } catch (const RuntimeException& e) {
                KV_ERROR << "[CredentialCache][certificate of recipient " << name()
                         << " unreadable: " << e.Message() << "]";
                throw;
            }
            std::lock_guard<std::mutex> lock(parsed_mutex_);
            // emplace leaves an existing entry untouched, so a thread that parsed the same text
            // second drops its own copy and goes on with the stored one.
            certificate = parsed_.emplace(pem, certificate).first->second;
        }
        // Checked for cached certificates too, since one accepted earlier may have expired by now.
        // A single refusal ends the call without a partial result.
        const std::string refusal = certificate->Refusal(now);
        if (!refusal.empty()) {
            KV_ERROR << "[CredentialCache][certificate of recipient " << name()
                     << " refused for encryption: " << refusal << "]";
            throw RuntimeException("certificate of recipient " + name() + " refused: " + refusal, 0);
        }
        certificates.push_back(std::move(certificate));
    }
    return certificates;
}

}  // namespace kolvan
}  // namespace dorvel
