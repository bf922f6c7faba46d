/*
 * Holds one configuration and turns the document names its rules mention into compiled schemas and
 * stylesheets. ReloadDocumentCache needs the rules to be present: it collects their names as empty
 * cache entries, compiles a document into each entry, then binds the results to the rules.
 * Centers, texts and the credential cache are read and written under one mutex, which is not
 * recursive, so a method holding it must not call another that locks it. Rules and document caches
 * are used without it.
 */
#include "model/Config.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/StringUtil.h"

namespace dorvel {
namespace kolvan {

using common::RuntimeException;

namespace {

bool IsAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Cuts whitespace at both ends only: for "  a b " end stops at 5 and begin at 2, so substr(2, 3)
// leaves "a b". Whitespace alone becomes an empty string.
void Trim(std::string& text) {
    size_t end = text.size();
    while (end > 0 && IsAsciiSpace(text[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && IsAsciiSpace(text[begin])) ++begin;
    text = text.substr(begin, end - begin);
}

}  // namespace

// ---------------------------------------------------------------- CenterInfo

void CenterInfo::set_rcpt(const std::string& value) {
    rcpt_ = value;
    rcpt_list_.clear();
    common::StringUtil::Tokenize(value, ',', rcpt_list_);
    // Trims in place; a name made only of whitespace becomes an empty entry and stays in the list.
    for (auto& name : rcpt_list_) Trim(name);
}

// ---------------------------------------------------------------- Config

Config::Config() : package_name_("kv-schemas.zip") {}

Config::~Config() = default;

void Config::set_current_center(CenterInfoPtr center) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_center_ = std::move(center);
}

// One lock spans search and assignment, so the list cannot change between them. The first match
// wins; without one the current center stays as it was.
void Config::set_current_center_by_id(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& center : centers_) {
        if (center && center->get_id() == id) {
            current_center_ = center;
            return;
        }
    }
}

// Compares the exact text of label_new, not label; an unknown label changes nothing.
void Config::set_current_center_by_label(std::string label) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& center : centers_) {
        if (center && center->get_label_new() == label) {
            current_center_ = center;
            return;
        }
    }
}

void Config::set_package_name(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    package_name_ = name;
}
void Config::set_url_cert(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    url_cert_ = url;
}
void Config::set_url_down(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex_);
    url_down_ = url;
}

void Config::AddCenter(const CenterInfoPtr& center) {
    std::lock_guard<std::mutex> lock(mutex_);
    centers_.push_back(center);
}

// Leaves current_center_ alone, so it may point to a center that the new list lacks.
void Config::set_center_list(const CenterList& centers) {
    std::lock_guard<std::mutex> lock(mutex_);
    centers_ = centers;
}

// Copies the pointers, not the centers: the CenterInfo objects stay shared with this
// configuration.
CenterList Config::get_center_list() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return centers_;
}

CenterInfoPtr Config::get_current_center() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_center_;
}

std::string Config::get_package_name() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return package_name_;
}
std::string Config::get_url_cert() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_cert_;
}
std::string Config::get_url_down() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return url_down_;
}
void Config::set_timestamp(const std::string& timestamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    timestamp_ = timestamp;
}
std::string Config::get_timestamp() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timestamp_;
}

void Config::set_credential_cache(const std::shared_ptr<CredentialCache>& cache) {
    std::lock_guard<std::mutex> lock(mutex_);
    credential_cache_ = cache;
}
std::shared_ptr<CredentialCache> Config::get_credential_cache() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return credential_cache_;
}

// Precedence is the order of the AddRule calls. A rule without an expression is skipped, so a
// later one can still match.
RulePtr Config::FindRule(const std::string& text) {
    for (const auto& rule : rules_) {
        if (!rule) continue;
        RuleRegexPtr regex = rule->get_rule_regex();
        if (!regex) {
            KV_DEBUG << "[Config::FindRule][rule " << rule->get_version()
                     << " has no selection expression]";
            continue;
        }
        if (regex->IsValid(text)) return rule;
    }
    return RulePtr();
}

// The lock is taken only for centers_, the one member here that it guards. current_center_ keeps
// its center alive afterwards.
void Config::Reset() {
    xsd_cache_.clear();
    xsl_cache_.clear();
    rules_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    centers_.clear();
}

// Stops at the first shortfall: no rules, a null or failing rule, or no centers. The document
// caches are not examined here.
bool Config::Good() const {
    if (rules_.empty()) {
        KV_DEBUG << "Config::Good rule list empty";
        return false;
    }
    for (const auto& rule : rules_) {
        if (!rule || !rule->Good()) {
            KV_DEBUG << "Config::Good " << (rule ? rule->get_version() : "") << " failed";
            return false;
        }
    }
    bool noCenter;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        noCenter = centers_.empty();
    }
    if (noCenter) {
        KV_DEBUG << "Config::Good center list empty";
        return false;
    }
    return true;
}

// Indexing a map with a new name inserts a null pointer, so this only prepares keys for
// ReloadDocumentCache to fill. Three rules naming the same schema give one key, hence one entry to
// load.
void Config::GetListOfDocuments() {
    xsd_cache_.clear();
    xsl_cache_.clear();
    for (const auto& rule : rules_) {
        if (!rule) continue;
        for (const auto& validator : rule->get_validators())
            if (validator) xsd_cache_[validator->get_name()];
        for (const auto& transformer : rule->get_transformers())
            if (transformer) xsl_cache_[transformer->get_name()];
        if (const auto& dup = rule->get_duplicate_check_transformer()) xsl_cache_[dup->get_name()];
    }
}

void Config::ReloadDocumentCache(DocumentLoaderPtr xsdLoader, DocumentLoaderPtr xslLoader) {
    KV_DEBUG << "Config::ReloadDocumentCache";
    GetListOfDocuments();

    KV_DEBUG << "Config::ReloadDocumentCache: clean an register RefDocLoader";
    RefDocumentLoader::CleanRegisterRefDocLoaders();
    RefDocumentLoader::RegisterRefDocLoader(xsdLoader);

    KV_DEBUG << "Config::ReloadDocumentCache: load all XSD documents";
    // Iterators stay valid while the reference resolution adds entries.
    for (auto it = xsd_cache_.begin(); it != xsd_cache_.end(); ++it) {
        const std::string name = it->first;
        try {
            // Checked inside the loop, so a missing loader is an error only if there is a name to
            // load, and the error carries that name.
            if (!xsdLoader) throw RuntimeException("no schema loader", 0);
            const std::string text = xsdLoader->LoadDocument(name);
            it->second = std::make_shared<XsdDoc>(text);
        } catch (const RuntimeException& e) {
            const std::string message =
                "Config::ReloadDocumentCache load xsd document " + name + " failed: ";
            KV_ERROR << message;
            // The first failure ends the reload before the rules are bound. Exceptions of other
            // types leave without this wrapping.
            throw RuntimeException(message, e, 0);
        }
    }

    KV_DEBUG << "Config::ReloadDocumentCache: load all XSL documents";
    for (auto it = xsl_cache_.begin(); it != xsl_cache_.end(); ++it) {
        const std::string name = it->first;
        try {
            if (!xslLoader) throw RuntimeException("no stylesheet loader", 0);
            const std::string text = xslLoader->LoadDocument(name);
            it->second = std::make_shared<XslDoc>(text);
        } catch (const RuntimeException& e) {
            const std::string message =
                "Config::ReloadDocumentCache load xsl document " + name + " failed: ";
            KV_ERROR << message;
            throw RuntimeException(message, e, 0);
        }
    }

    ApplyDocumentsToRules();
}

// Validators with the same name share one document object. Indexing a name that is not cached
// would insert and bind null, so the names must have been collected from these same rules
// beforehand.
void Config::ApplyDocumentsToRules() {
    KV_DEBUG << "Config::ApplyDocumentsToRules";
    for (const auto& rule : rules_) {
        if (!rule) continue;
        for (const auto& validator : rule->get_validators())
            if (validator) validator->set_document(xsd_cache_[validator->get_name()]);
        for (const auto& transformer : rule->get_transformers())
            if (transformer) transformer->set_document(xsl_cache_[transformer->get_name()]);
        if (const auto& dup = rule->get_duplicate_check_transformer())
            dup->set_document(xsl_cache_[dup->get_name()]);
    }
}

// Uses find, so asking for an unknown name adds no entry. Null also results for a name collected
// but not yet loaded.
XsdDocPtr Config::GetXsdFromCache(const std::string& name) const {
    auto it = xsd_cache_.find(name);
    return it == xsd_cache_.end() ? XsdDocPtr() : it->second;
}

XslDocPtr Config::GetXslFromCache(const std::string& name) const {
    auto it = xsl_cache_.find(name);
    return it == xsl_cache_.end() ? XslDocPtr() : it->second;
}

CenterInfoPtr Config::GetCenterById(const std::string& id) const {
    if (id.empty()) return CenterInfoPtr();
    long value = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return CenterInfoPtr();
        value = value * 10 + (c - '0');
        // Tested after each digit to stop before the number can grow further. "2147483648" reaches
        // 214748364 after nine digits and exceeds the largest 32-bit int with the tenth, so it
        // gives null; "007" passes and finds center 7.
        if (value > 0x7fffffffL) return CenterInfoPtr();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& center : centers_)
        if (center && center->get_id() == value) return center;
    return CenterInfoPtr();
}

}  // namespace kolvan
}  // namespace dorvel
