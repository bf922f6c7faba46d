// The Trust Center configuration in memory: rules, centers, locations and the
// caches of compiled schemas and stylesheets.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "model/DocumentLoader.h"
#include "model/Rule.h"
#include "model/XmlDoc.h"

namespace dorvel {
namespace kolvan {

class CredentialCache;

// One Trust Center.
class CenterInfo {
public:
    CenterInfo() = default;

    void set_id(int id) { id_ = id; }
    int get_id() const { return id_; }
    void set_label(const std::string& value) { label_ = value; }
    std::string get_label() const { return label_; }
    void set_label_new(const std::string& value) { label_new_ = value; }
    std::string get_label_new() const { return label_new_; }
    void set_esr(const std::string& value) { esr_ = value; }
    std::string get_esr() const { return esr_; }
    void set_ean(const std::string& value) { ean_ = value; }
    std::string get_ean() const { return ean_; }
    // Stores the text and splits it at ',' into trimmed recipient names.
    void set_rcpt(const std::string& value);
    std::string get_rcpt() const { return rcpt_; }
    const std::vector<std::string>& get_rcpt_list() const { return rcpt_list_; }
    void set_url(const std::string& value) { url_ = value; }
    std::string get_url() const { return url_; }
    void set_tel(const std::string& value) { tel_ = value; }
    std::string get_tel() const { return tel_; }
    void set_vc_log(const std::string& value) { vc_log_ = value; }
    std::string get_vc_log() const { return vc_log_; }

private:
    int id_ = 0;
    std::string label_;
    std::string label_new_;
    std::string esr_;
    std::string ean_;
    std::string rcpt_;
    std::vector<std::string> rcpt_list_;
    std::string url_;
    std::string tel_;
    std::string vc_log_;
};

using CenterInfoPtr = std::shared_ptr<CenterInfo>;
using CenterList = std::vector<CenterInfoPtr>;
using XsdCache = std::map<std::string, XsdDocPtr>;
using XslCache = std::map<std::string, XslDocPtr>;

// Threads: a run's worker thread loads, empties and refills the configuration
// while the main thread reads it through the C interface. The centre list, the
// current centre, the credential cache and the texts (package name, URLs,
// timestamp) are guarded by the configuration's lock and handed out as copies;
// the lock is held only to copy a member in or out. Rules and document caches
// are used by the worker thread alone.
class Config {
public:
    Config();
    virtual ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    virtual void set_current_center(CenterInfoPtr center);
    virtual void set_current_center_by_id(int id);
    virtual void set_current_center_by_label(std::string label);
    virtual void set_package_name(const std::string& name);
    virtual void set_url_cert(const std::string& url);
    virtual void set_url_down(const std::string& url);

    void AddRule(const RulePtr& rule) { rules_.push_back(rule); }
    void AddCenter(const CenterInfoPtr& center);
    const std::vector<RulePtr>& get_rules() const { return rules_; }

    // The first rule whose selection expression matches the text; empty when none does.
    RulePtr FindRule(const std::string& text);
    // Empties both caches, the rules and the centers; everything else stays.
    void Reset();
    bool Good() const;

    // Rebuilds both caches through the loaders and binds them to the rules.
    void ReloadDocumentCache(DocumentLoaderPtr xsdLoader, DocumentLoaderPtr xslLoader);
    void GetListOfDocuments();
    void ApplyDocumentsToRules();
    XsdDocPtr GetXsdFromCache(const std::string& name) const;
    XslDocPtr GetXslFromCache(const std::string& name) const;
    XsdCache& get_xsd_cache() { return xsd_cache_; }
    XslCache& get_xsl_cache() { return xsl_cache_; }

    // The center whose number is the decimal text; empty when none has it.
    CenterInfoPtr GetCenterById(const std::string& id) const;
    void set_center_list(const CenterList& centers);
    // A copy of the list: it stays whole while the configuration is emptied.
    CenterList get_center_list() const;
    CenterInfoPtr get_current_center() const;

    std::string get_package_name() const;
    std::string get_url_cert() const;
    std::string get_url_down() const;
    void set_timestamp(const std::string& timestamp);
    std::string get_timestamp() const;

    void set_credential_cache(const std::shared_ptr<CredentialCache>& cache);
    std::shared_ptr<CredentialCache> get_credential_cache() const;

private:
    mutable std::mutex mutex_;  // centres, current centre, credential cache, texts
    std::vector<RulePtr> rules_;
    CenterList centers_;
    CenterInfoPtr current_center_;
    std::shared_ptr<CredentialCache> credential_cache_;
    std::string package_name_;
    std::string url_cert_;
    std::string url_down_;
    std::string timestamp_;
    XslCache xsl_cache_;
    XsdCache xsd_cache_;
};

using ConfigPtr = std::shared_ptr<Config>;

}  // namespace kolvan
}  // namespace dorvel
