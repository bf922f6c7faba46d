// The recipients' credentials (certificate and private key, PEM texts) of the
// Trust Center that is currently selected, for the encryption and decryption
// extension functions.
//
// Threads: a run's worker thread loads the cache and encrypts with it; the
// main thread may meanwhile give the configuration another cache, while the
// transformations that hold this one go on with it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "model/DocumentLoader.h"
#include "model/SMIMECrypto.h"

namespace dorvel {
namespace kolvan {

class CenterInfo;
class Config;

class CredentialCache {
public:
    // First the certificate, second the key (empty without key loader).
    using Credential = std::pair<std::string, std::string>;
    using CredentialList = std::vector<Credential>;

    CredentialCache() = default;
    // The key loader may be empty: then every key is the empty text.
    CredentialCache(std::weak_ptr<Config> config, DocumentLoaderPtr certLoader,
                    DocumentLoaderPtr keyLoader);
    virtual ~CredentialCache() = default;

    // Refills the list with one credential per recipient of the configuration's
    // current center, in the order of its recipient list.
    //  - configuration gone: returns at once, the list unchanged;
    //  - no current center: returns with an empty list;
    //  - a certificate that cannot be fetched: FileNotFoundException "Could not
    //    load certificate file" (argument the recipient) when strict, else the
    //    recipient is skipped;
    //  - a key that cannot be fetched: FileNotFoundException "Could not load key
    //    file" (argument the recipient), strict or not;
    //  - not strict and nothing loaded: FileNotFoundException "Could not load
    //    any credential file".
    // The certificate loader's base path: a base that the caller gave (set
    // before the first load, or changed since) is kept; an empty one, or one
    // that this cache took from a center itself, becomes the current center's
    // URL, so that a change of center is followed without a new cache.
    // A center given takes the place of the configuration's current one.
    void Load(bool strict, const std::shared_ptr<CenterInfo>& center = nullptr);

    const CredentialList& get_credential_list() const { return credential_list_; }
    // The recipients' names are unknown then: records name the certificates'
    // subjects.
    void set_credential_list(const CredentialList& list);

    // The certificates of the credential list for encryption, in list order.
    // Each is parsed when it is first taken into use and kept while this cache
    // lives (and while a later Load still lists it); every call checks each
    // against the current time. A certificate that cannot be parsed, or that
    // RecipientCertificate::Refusal refuses, gives an ERROR record naming the
    // recipient and the reason, and RuntimeException. Several threads may call
    // it at once, as long as none loads meanwhile.
    std::vector<RecipientCertificatePtr> EncryptionCertificates() const;

    DocumentLoaderPtr get_cert_loader() const { return cert_loader_; }
    // A new loader's base path counts as given by the caller.
    void set_cert_loader(DocumentLoaderPtr loader);
    DocumentLoaderPtr get_key_loader() const { return key_loader_; }
    void set_key_loader(DocumentLoaderPtr loader) { key_loader_ = std::move(loader); }

private:
    void FollowCenter(const std::string& centerUrl);
    void LoadList(const std::shared_ptr<Config>& config, bool strict,
                  const std::shared_ptr<CenterInfo>& given);
    // Drops the parsed certificates that the list no longer holds.
    void ForgetUnlisted() const;

    std::weak_ptr<Config> config_;
    DocumentLoaderPtr cert_loader_;
    DocumentLoaderPtr key_loader_;
    CredentialList credential_list_;
    std::vector<std::string> recipients_;  // the names of credential_list_'s entries, when known
    // Parsed certificates by their PEM text.
    mutable std::mutex parsed_mutex_;
    mutable std::map<std::string, RecipientCertificatePtr> parsed_;
    // The base path this cache gave the certificate loader from a center, if any.
    bool own_base_ = false;
    std::string own_base_path_;
};

using CredentialCachePtr = std::shared_ptr<CredentialCache>;

}  // namespace kolvan
}  // namespace dorvel
