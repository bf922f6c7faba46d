// The online configuration download: whether it is due, the download through
// the HIN proxy with its fall-back to the local configuration, the check of
// the download locations and the start of the HIN client with the user's login.
#include <atomic>
#include <ctime>
#include <set>
#include <sstream>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/Clock.h"
#include "engine/DurableFile.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "foundation/Exception.h"
#include "foundation/Localize.h"
#include "foundation/LogRedact.h"
#include "model/ConfigLoader.h"
#include "model/CredentialCache.h"
#include "model/DocumentLoader.h"
#include "model/XmlErrors.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"
#include "transport/HttpClient.h"
#include "transport/HttpDocumentLoader.h"
#include "transport/VelcrestClient.h"

namespace dorvel {
namespace kolvan {

using common::Localize;
using common::Path;
using common::RuntimeException;

#define CORE_DEBUG KV_UDEBUG("kolvan")
#define CORE_INFO KV_UINFO("kolvan")
#define CORE_WARN KV_UWARN("kolvan")
#define CORE_ERROR KV_UERROR("kolvan")

namespace {

constexpr double kMaxConfigAge = 36000;  // seconds
constexpr int kDownloadTimeout = 20;     // seconds per wait of each exchange

// The cancel request of the run ends a waiting exchange of the download, of
// the certificate fetches that follow it, and of the new Velcrest client.
bool RunCancelled() { return AbstractStep::stop_.load(); }

// The two loaders of a forced reload, which serve each cache from its own
// location: the schema cache, and what its schemas include or import, from the
// schema location; the stylesheet cache, and what its stylesheets include or
// import, from the stylesheet location. The configuration loads every schema
// before the first stylesheet, and resolves the references of each document
// while it compiles it, through the one loader it registers for references
// (the schema side); so the schema side serves references from the stylesheet
// location from the first stylesheet on. Each document served names the
// reports of libxml2 and libxslt that follow.
class ForcedReloadLoaders {
public:
    ForcedReloadLoaders(DocumentLoaderPtr schemas, DocumentLoaderPtr stylesheets)
        : shared_(std::make_shared<Shared>()) {
        shared_->schemas = std::move(schemas);
        shared_->stylesheets = std::move(stylesheets);
    }
    DocumentLoaderPtr SchemaSide() const { return std::make_shared<Side>(shared_, false); }
    DocumentLoaderPtr StylesheetSide() const { return std::make_shared<Side>(shared_, true); }

private:
    // The schema side stays registered for references after the download;
    // later runs (on other worker threads) read the flag.
    struct Shared {
        DocumentLoaderPtr schemas;
        DocumentLoaderPtr stylesheets;
        std::atomic<bool> stylesheets_begun{false};
    };
    class Side : public AbstractDocumentLoader {
    public:
        Side(std::shared_ptr<Shared> shared, bool stylesheets)
            : shared_(std::move(shared)), stylesheets_(stylesheets) {}
        std::string LoadDocument(const std::string& name) override {
            if (stylesheets_) shared_->stylesheets_begun = true;
            XmlErrorDocument::Name(name);
            return (shared_->stylesheets_begun ? shared_->stylesheets : shared_->schemas)->LoadDocument(name);
        }

    private:
        std::shared_ptr<Shared> shared_;
        bool stylesheets_;
    };
    std::shared_ptr<Shared> shared_;
};

// The configuration document or its schema as downloaded, refused when it is
// larger than a start would load (kMaxConfigFileBytes).
class SizeCappedLoader : public AbstractDocumentLoader {
public:
    explicit SizeCappedLoader(DocumentLoaderPtr loader) : loader_(std::move(loader)) {}
    std::string LoadDocument(const std::string& name) override {
        std::string text = loader_->LoadDocument(name);
        if (text.size() > kMaxConfigFileBytes) {
            CORE_ERROR << "[Kolvan::LoadOnlineConfig][" << name << " of " << text.size()
                       << " bytes refused: larger than " << kMaxConfigFileBytes << " bytes]";
            throw RuntimeException("configuration file larger than allowed", name, 0);
        }
        return text;
    }

private:
    DocumentLoaderPtr loader_;
};

// Every address the new document names (its download and certificate
// locations, each centre's address) must pass the whitelist check before
// anything of it is kept or used: one that does not refuses the whole download.
void CheckNewAddresses(const ClientConfig& config, const SecurityClient& sec) {
    std::vector<std::string> addresses = {config.Config::get_url_down(), config.Config::get_url_cert()};
    for (const CenterInfoPtr& center : config.get_center_list())
        if (center) addresses.push_back(center->get_url());
    for (const std::string& address : addresses)
        if (!sec.IsUrlSecure(address)) throw ConfigLoadException("Url is not secure", common::StripUrlUserInfo(address), 0);
}

// The recipients as a set of names: their order does not matter.
std::set<std::string> Recipients(const CenterInfo& center) {
    const std::vector<std::string>& list = center.get_rcpt_list();
    return std::set<std::string>(list.begin(), list.end());
}

std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "-" : text;
}

// A WARN event when the new configuration encrypts for other recipients of the
// current centre than the configuration before, naming the old and the new
// ones, so that the user sees the change in the event log.
void ReportChangedRecipients(const std::shared_ptr<KolvanLogger>& logger, tagMsgOrigin origin,
                             const std::string& lang, const CenterInfoPtr& before, const CenterInfoPtr& now) {
    if (!logger || !before || !now || before == now || Recipients(*before) == Recipients(*now)) return;
    const std::string old_names = Joined(before->get_rcpt_list()), new_names = Joined(now->get_rcpt_list());
    const std::string text =
        lang == "fr" ? "Les destinataires du centre de fiduciaire " + now->get_label_new() + " ont changé (avant: " +
                           old_names + "; maintenant: " + new_names + ")"
                     : "Die Empfänger des Trust Centers " + now->get_label_new() + " wurden geändert (bisher: " +
                           old_names + "; neu: " + new_names + ")";
    CORE_WARN << "[Kolvan::LoadOnlineConfig][recipients of trust center " << now->get_id() << " changed from "
              << old_names << " to " << new_names << "]";
    logger->Log(mlWarning, mcModule, origin, 9, "", text);
}

// Keeps the downloaded configuration document and schema for the next start,
// which validates the one against the other: both are replaced or neither. The
// schema is renamed into place first, so that a document is never newer than
// the schema beside it.
void StoreDownloadedConfig(const Path& folder, const std::string& xml, const std::string& xsd) {
    Path schema(folder);
    schema.SetFileName("kolvan.xsd");
    Path document(folder);
    document.SetFileName("kolvan.xml");
    if (const int error = durable::ReplaceFiles({{schema.ToString(), xsd}, {document.ToString(), xml}})) {
        CORE_ERROR << "[Kolvan::LoadOnlineConfig][" << document.ToString() << " and " << schema.ToString()
                   << " not stored: " << SysErrText(error) << "]";
    }
}

}  // namespace

bool Kolvan::DownloadConfigRequired() const {
    const std::time_t last = last_download_time_;
    if (last == 0) {
        CORE_DEBUG << "[Kolvan::LoadOnlineConfig][so far no config download -> download required]";
        return true;
    }
    std::shared_ptr<ClientConfig> config = get_config();
    if (!config || !config->Good()) {
        CORE_DEBUG << "[Kolvan::LoadOnlineConfig][config incomplete-> download required]";
        return true;
    }
    const double age = std::difftime(Now(), last);
    if (age > kMaxConfigAge) {
        CORE_INFO << "[Kolvan::LoadOnlineConfig][config is " << age << " s old -> download required]";
        return true;
    }
    CORE_INFO << "[Kolvan::LoadOnlineConfig][config is " << age << " s old -> download not required]";
    return false;
}

void Kolvan::CheckUrls() {
    std::shared_ptr<ClientConfig> config = get_config();
    std::shared_ptr<SecurityClient> sec = get_sec_client();
    const std::string locations[] = {config->get_url_down_config(), config->get_url_down_schema(),
                                     config->get_url_down_transformer(), config->get_url_cert()};
    for (const std::string& url : locations) {
        if (!sec || !sec->IsUrlSecure(url))
            throw ConfigLoadException("Url is not secure", common::StripUrlUserInfo(url), 0);
    }
}

bool Kolvan::StartSecureClient() {
    CORE_DEBUG << "[Kolvan::StartSecureClient][enter]";
    std::shared_ptr<KolvanLogger> logger = get_logger();
    std::shared_ptr<AbstractStep> step = get_current_step();
    const auto fail = [&](tagMsgOrigin origin, long code, int text) {
        if (logger) logger->Log(mlError, mcModule, origin, code, "", Localize::getString(text));
        return false;
    };
    // Without a current step the message takes the origin of the download's
    // other precondition messages.
    if (!step) return fail(moPChecker, 24, 55);
    std::shared_ptr<SecurityClient> sec = get_sec_client();
    if (!sec || !sec->HasConnection()) return fail(step->get_origin(), 16, 16);
    std::shared_ptr<ClientConfig> config = get_config();
    if (sec->Start(config->get_sec_client_login())) return true;
    return fail(step->get_origin(), 24, 55);
}

int SecClientProblemMessage(const SecurityClient* sec) {
    if (!sec) return 69;
    switch (sec->LastPresence()) {
        case ClientPresence::kRunning: return 0;
        case ClientPresence::kNotAnswering: return 70;
        case ClientPresence::kNotFound: break;
    }
    return 69;
}

void Kolvan::ReportMissingSecClient(tagMsgOrigin origin) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!sec_look_due_) return;
        sec_look_due_ = false;
    }
    if (AbstractStep::stop_) return;
    std::shared_ptr<SecurityClient> sec = get_sec_client();
    if (sec && sec->LastPresence() != ClientPresence::kRunning) sec->Locate();
    const int message = SecClientProblemMessage(sec.get());
    if (message == 0) return;
    CORE_WARN << "[Kolvan::ReportMissingSecClient][" << (message == 70 ? "no answer from the HIN client"
                                                                        : "no HIN client found") << "]";
    if (std::shared_ptr<KolvanLogger> logger = get_logger())
        logger->Log(mlWarning, mcAsas, origin, 16, "", Localize::getString(message));
}

void Kolvan::FallBackToLocalConfig() {
    std::shared_ptr<ClientConfig> config = get_config();
    // The centre current before the download is the user's choice, which may
    // differ from the one stored when the engine started: the local
    // configuration's record of it becomes current, so that a failed download
    // never sends the next invoices to another Trust Center. A record that the
    // local configuration does not have (one of a rejected download, or of a
    // download before it) never stays current: the default centre takes over.
    const CenterInfoPtr before = config->get_current_center();
    const int chosen = before ? before->get_id() : 0;
    config->Reset();
    LoadUntrustedConfig();
    if (chosen > 0) {
        for (const CenterInfoPtr& center : config->get_center_list()) {
            if (!center || center->get_id() != chosen) continue;
            config->set_current_center(center);
            CORE_INFO << "[Kolvan::LoadOnlineConfig][trust center kept = " << center->get_label_new() << "]";
            return;
        }
    }
    SetDefaultTrustCenter();
}

void Kolvan::DownloadConfig() {
    CORE_DEBUG << "[Kolvan::DownloadConfig]";
    std::shared_ptr<ClientConfig> config = get_config();
    std::shared_ptr<KolvanLogger> logger = get_logger();
    const auto refuse = [&](tagMsgOrigin origin, long code, int text, const char* why) {
        if (logger) logger->Log(mlError, mcModule, origin, code, "", Localize::getString(text));
        throw RuntimeException(why, 0);
    };

    const CenterInfoPtr previous = config->get_current_center();
    if (!previous) refuse(moPSender, 9, 36, "[Kolvan::LoadOnlineConfig][Trust center not set]");
    if (previous->get_url().size() <= 7)
        refuse(moPChecker, 9, 45, "[Kolvan::LoadOnlineConfig][Trust center url not set]");
    if (config->get_sec_client_login().size() <= 2)
        refuse(moPChecker, 8, 35, "[Kolvan::LoadOnlineConfig][Asas Login not set]");

    const bool forceLocal = config->get_force_local_config();
    bool emptied = false;
    // From the first exchange on, a cancel ends the waiting exchange: the
    // download then ends as a cancel before it does.
    bool fetching = false;
    const auto cancelled = [&] {
        if (!fetching || !AbstractStep::stop_) return false;
        CORE_WARN << "[Kolvan::LoadOnlineConfig][action canceled by user]";
        FallBackToLocalConfig();
        return true;
    };
    try {
        CheckUrls();
        if (!forceLocal) {
            config->Reset();
            emptied = true;
        }
        std::shared_ptr<SecurityClient> sec = get_sec_client();
        if (!sec || !sec->Load())
            throw ConfigLoadException("[Kolvan::LoadOnlineConfig][Failed to load secure client]", 0);
        if (!StartSecureClient())
            throw ConfigLoadException("[Kolvan::LoadOnlineConfig][Failed to start secure client]", 0);
        if (AbstractStep::stop_) {
            CORE_WARN << "[Kolvan::LoadOnlineConfig][action canceled by user]";
            if (emptied) FallBackToLocalConfig();
            return;
        }

        fetching = true;
        auto http = std::make_shared<HttpClient>(sec);  // its proxy; redirects only to hosts it secures
        http->set_timout(kDownloadTimeout);
        http->set_cancel_check(&RunCancelled);
        auto configLoader = std::make_shared<HttpDocumentLoader>(http, config->get_url_down_config());
        auto schemaLoader = std::make_shared<HttpDocumentLoader>(http, config->get_url_down_schema());
        auto stylesheetLoader =
            std::make_shared<HttpDocumentLoader>(http, config->get_url_down_transformer());

        // A loader of the configuration before must never answer a reference
        // of this one.
        RefDocumentLoader::CleanRegisterRefDocLoaders();
        {
            XmlErrorDocument errors("kolvan.xml");
            if (forceLocal) {
                RefDocumentLoader::Init(config);
                const ForcedReloadLoaders loaders(schemaLoader, stylesheetLoader);
                config->ReloadDocumentCache(loaders.SchemaSide(), loaders.StylesheetSide());
            } else {
                auto packageLoader = std::make_shared<HttpDocumentLoader>(http, config->get_url_down());
                ZipConfigLoader loader(std::make_shared<SizeCappedLoader>(configLoader),
                                       std::make_shared<SizeCappedLoader>(schemaLoader), packageLoader);
                loader.Load(config);
                if (!config->Good())
                    throw ConfigLoadException("Kolvan::LoadOnlineConfig: config is not complete", 0);
                CheckNewAddresses(*config, *sec);
                config->set_current_center_by_id(previous->get_id());
                if (!config->get_current_center())
                    throw ConfigLoadException("Kolvan::LoadOnlineConfig: kolvan center not set", 0);
                // The certificates come from where the new document says.
                const std::string certUrl = config->get_url_cert();
                if (!sec->IsUrlSecure(certUrl))
                    throw ConfigLoadException("Url is not secure", common::StripUrlUserInfo(certUrl), 0);
                // Kept for the next start only once it is known to be complete.
                StoreDownloadedConfig(config->get_path_app_data(), loader.get_config_xml(),
                                      loader.get_config_xsd());
            }
        }

        auto certLoader = std::make_shared<CredentialHttpLoader>(http, config->get_url_cert(), "crt");
        auto cache = std::make_shared<CredentialCache>(std::weak_ptr<Config>(config), certLoader,
                                                       DocumentLoaderPtr());
        const CenterInfoPtr current = config->get_current_center();
        auto client = std::make_shared<VelcrestClient>(sec, current ? current->get_url() : "");
        client->set_cancel_check(&RunCancelled);
        config->set_credential_cache(cache);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            credential_cache_ = cache;
            vc_client_ = client;
        }
        last_download_time_ = Now();
        const std::shared_ptr<AbstractStep> step = get_current_step();
        ReportChangedRecipients(logger, step ? step->get_origin() : moPChecker, get_lang(), previous, current);
    } catch (const ConfigLoadException&) {
        if (cancelled()) return;
        FallBackToLocalConfig();
        throw;
    } catch (const common::Exception& e) {
        CORE_DEBUG << "[Kolvan::LoadOnlineConfig][exception: " << e.DisplayText() << "]";
        if (cancelled()) return;
        FallBackToLocalConfig();
        throw ConfigLoadException(
            "Kolvan::LoadOnlineConfig: Error while loading config and all dependent files", e, 0);
    } catch (...) {
        if (cancelled()) return;
        FallBackToLocalConfig();
        throw ConfigLoadException(
            "Kolvan::LoadOnlineConfig: Error while loading config and all dependent files", 0);
    }
}

}  // namespace kolvan
}  // namespace dorvel
