/*
 * Loads the user's settings from the option store, derives the folder layout from them and hands
 * both out as copies taken under one lock. Settings flow in through the GetOption helpers during
 * construction and flow back through Store, which every setter calls before it takes mutex_ and
 * changes its member, so memory never shows a value the preferences refused. The selection of a
 * centre runs the other way: the base class selects first, and the id is stored afterwards. Paths
 * that depend on the day are put together at each call from the core's session.
 */
#include "engine/ClientConfig.h"

#include <optional>

#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/Options.h"
#include "foundation/File.h"
#include "foundation/StringUtil.h"

namespace dorvel {
namespace kolvan {

using dorvel::common::File;
using dorvel::common::Path;

namespace {

// The constructor reads and the setters write through these same constants. Changing a text
// orphans the value already stored under the old key, and the next start falls back to the
// default.
const char kDebugKey[] = "debug";
const char kArchiveKey[] = "withArchive";
const char kLoginKey[] = "asasLogin";
const char kWorkDirKey[] = "workDir";
const char kInputDirKey[] = "inputDir";
const char kOutputDirKey[] = "outputDir";
const char kZsrFilterKey[] = "zsrDownFilter";
const char kDownUrlKey[] = "downUrl";
const char kCertUrlKey[] = "certUrl";
const char kForceLocalKey[] = "forceLocalConfig";
const char kTrustCenterKey[] = "trustCenterID";

// Works on a copy, so the folder passed in stays as it was and calls can be nested: the default
// invoice folder is Documents, then "Kolvan-Tamber", then "Rechnungen".
Path Below(const Path& folder, const char* name) {
    Path path(folder);
    path.PushDirectory(name);
    return path;
}

// White space removed at the end and then at the start.
std::string Trimmed(std::string text) {
    dorvel::common::StringUtil::rtrim(text);
    dorvel::common::StringUtil::ltrim(text);
    return text;
}

}  // namespace

ClientConfig::ClientConfig(std::shared_ptr<Kolvan> core) : core_(std::move(core)) {
    path_app_data_ = Below(Below(Path(Path::UserAppData(), true), "Dorvel"), "kolvan-tamber");
    path_temp_credentials_ = Below(path_app_data_, "ccache");
    const Path default_work = Below(Path(Path::Documents(), true), "Kolvan-Tamber");
    // Both folders are made before the options are loaded, so a folder that cannot be created ends
    // the construction before the store is touched.
    File(path_app_data_).CreateDirs(kPrivateFolderMode);
    File(path_temp_credentials_).CreateDirs(kPrivateFolderMode);
    const Path default_invoice = Below(default_work, "Rechnungen");
    const Path default_response = Below(default_work, "Antworten");

    options_ = std::make_shared<MacAppOptions>();
    // The GetOption helpers below go through options_, so it has to exist and be loaded before the
    // first of them runs.
    options_->Load();

    // The values are gathered in locals first because mutex_ must not be held while the store is
    // called. The same locals are written back further down.
    const bool debug = GetOptionBool(kDebugKey, false);
    const bool archive = GetOptionBool(kArchiveKey, true);
    const std::string login = GetOption(kLoginKey, "");
    const Path work_folder = GetOptionPath(kWorkDirKey, default_work);
    const Path invoice = GetOptionPath(kInputDirKey, default_invoice);
    const Path response = GetOptionPath(kOutputDirKey, default_response);
    const std::string filter = Trimmed(GetOption(kZsrFilterKey, ""));
    const std::string url_down = GetOption(kDownUrlKey, "");
    const std::string url_cert = GetOption(kCertUrlKey, "");
    const bool force_local = GetOptionBool(kForceLocalKey, false);
    // Only remembered here. The centre itself is selected when SetDefaultTrustCenter is called.
    const int trust_center_id = GetOptionInt(kTrustCenterKey, 0);
    {
        // The block ends the lock before the getters below run: they take the same mutex, which is
        // not recursive, and would otherwise block forever.
        std::lock_guard<std::mutex> lock(mutex_);
        debug_ = debug;
        archive_ = archive;
        sec_client_login_ = login;
        ApplyPathWork(work_folder);
        path_invoice_ = invoice;
        path_response_ = response;
        zsr_down_filter_ = filter;
        url_down_ = url_down;
        url_cert_ = url_cert;
        force_local_config_ = force_local;
        trust_center_id_ = trust_center_id;
    }
    // The effective values of the first seven keys, written back in one
    // synchronisation. A failure does not stop the start: the values read are
    // in effect, and the first setter that cannot store its value says so.
    options_->Set(kDebugKey, debug);
    options_->Set(kArchiveKey, archive);
    options_->Set(kLoginKey, login);
    // A default that was used above becomes a stored value here. On a first start workDir is
    // written as the "Kolvan-Tamber" folder under Documents, and later starts read that text
    // instead of working out the default.
    options_->Set(kWorkDirKey, work_folder.ToString());
    options_->Set(kInputDirKey, invoice.ToString());
    options_->Set(kOutputDirKey, response.ToString());
    options_->Set(kZsrFilterKey, filter);
    // downUrl, certUrl, forceLocalConfig and trustCenterID are not among the values set above, so
    // their defaults do not reach the store from here.
    options_->Save();

    // The log folder and the two archive folders are not in this list, so code that writes there
    // cannot rely on this start having made them.
    const Path work = get_path_work();
    for (const Path& folder : {get_path_invoice(), get_path_response(), get_path_input(),
                               get_path_valid(), get_path_output(), get_path_err(),
                               Below(work, "responses")})
        File(folder).CreateDirs(kPrivateFolderMode);
}

ClientConfig::~ClientConfig() = default;

void ClientConfig::DropCore() {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on get_core answers null and Session an empty text, so the day-folder getters
    // still answer without a core.
    core_.reset();
}

std::shared_ptr<Kolvan> ClientConfig::get_core() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return core_;
}

// ---------------------------------------------------------------- trust centre

void ClientConfig::set_current_center(CenterInfoPtr center) {
    Config::set_current_center(std::move(center));
    save_current_center();
}

void ClientConfig::set_current_center_by_id(int id) {
    Config::set_current_center_by_id(id);
    save_current_center();
}

void ClientConfig::set_current_center_by_label(std::string label) {
    Config::set_current_center_by_label(std::move(label));
    save_current_center();
}

bool ClientConfig::choose_center_by_id(int id) {
    // Has to be read before the selection replaces it, since it is what a failed save goes back
    // to.
    const CenterInfoPtr before = get_current_center();
    Config::set_current_center_by_id(id);
    if (save_current_center()) return true;
    // The call names Config on purpose of the override above: that one would try to store again
    // right after a save has failed.
    Config::set_current_center(before);  // the store holds its id again
    return false;
}

bool ClientConfig::save_current_center() {
    // The id is read back from the base class, not taken from the caller's argument, so the store
    // receives the centre that is current after the selection.
    const CenterInfoPtr center = get_current_center();
    return Store(kTrustCenterKey, center ? center->get_id() : 0);
}

void ClientConfig::SetDefaultTrustCenter() {
    int id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied out so that the lock is free again before the selection, which goes on to the
        // store. Later choices do not update trust_center_id_, so a call after one of them returns
        // to the centre read at the start and stores its id.
        id = trust_center_id_;
    }
    set_current_center_by_id(id);
}

// ---------------------------------------------------------------- locations

std::string ClientConfig::get_url_down() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!url_down_.empty()) return url_down_;
    }
    // Reached only when the option is empty, and with the lock already released, because the base
    // class is called without mutex_.
    return Config::get_url_down();
}

std::string ClientConfig::get_url_cert() const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!url_cert_.empty()) return url_cert_;
    }
    return Config::get_url_cert();
}

// These three build on the virtual get_url_down, so the option downUrl moves all of them at once.
std::string ClientConfig::get_url_down_config() const { return get_url_down() + "/config"; }
std::string ClientConfig::get_url_down_schema() const { return get_url_down() + "/schemas/"; }
std::string ClientConfig::get_url_down_transformer() const {
    return get_url_down() + "/transformers/";
}

// ---------------------------------------------------------------- getters

#define KV_LOCKED_GETTER(type, name, member)         \
    type ClientConfig::name() const {                \
        std::lock_guard<std::mutex> lock(mutex_);    \
        return member;                               \
    }

// The returned copy is made before the lock guard is destroyed, so a caller never sees a path or
// text that a setter is halfway through changing.
KV_LOCKED_GETTER(bool, get_debug, debug_)
KV_LOCKED_GETTER(bool, get_archive, archive_)
KV_LOCKED_GETTER(bool, get_force_local_config, force_local_config_)
KV_LOCKED_GETTER(std::string, get_sec_client_login, sec_client_login_)
KV_LOCKED_GETTER(std::string, get_zsr_down_filter, zsr_down_filter_)
KV_LOCKED_GETTER(Path, get_path_work, path_work_)
KV_LOCKED_GETTER(Path, get_path_invoice, path_invoice_)
KV_LOCKED_GETTER(Path, get_path_response, path_response_)
KV_LOCKED_GETTER(Path, get_path_log, path_log_)
KV_LOCKED_GETTER(Path, get_path_input, path_input_)
KV_LOCKED_GETTER(Path, get_path_valid, path_valid_)
KV_LOCKED_GETTER(Path, get_path_output, path_output_)
KV_LOCKED_GETTER(Path, get_path_app_data, path_app_data_)
KV_LOCKED_GETTER(Path, get_path_temp_credentials, path_temp_credentials_)

#undef KV_LOCKED_GETTER

std::string ClientConfig::Session() const {
    // The local pointer keeps the core alive during get_session even if DropCore runs meanwhile,
    // and the core is called without mutex_ held.
    const std::shared_ptr<Kolvan> core = get_core();
    return core ? core->get_session() : std::string();
}

Path ClientConfig::get_path_err() {
    // Session takes mutex_ itself through get_core, so it has to finish before the lock below; the
    // other order would deadlock. The two archive getters follow the same order.
    const std::string day = Session();
    std::lock_guard<std::mutex> lock(mutex_);
    path_err_ = Below(Below(path_work_, "err"), day.c_str());
    return path_err_;
}

Path ClientConfig::get_path_archive() const {
    const std::string day = Session();
    std::lock_guard<std::mutex> lock(mutex_);
    return Below(path_archive_, day.c_str());
}

Path ClientConfig::get_path_archive_response() const {
    const std::string day = Session();
    std::lock_guard<std::mutex> lock(mutex_);
    return Below(path_archive_response_, day.c_str());
}

Path ClientConfig::get_duplicate_log_file() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Path file(path_work_);
    file.SetFileName("kolvan.log");
    return file;
}

// ---------------------------------------------------------------- setters

namespace {

// The store's value of the key, or nothing when it holds none of that type.
template <class Get>
auto Held(Get get) -> std::optional<decltype(get())> {
    // Only a missing option counts as "nothing held". Any other exception passes through to the
    // caller of the setter.
    try {
        return get();
    } catch (const OptionNotFoundException&) {
        return std::nullopt;
    }
}

// The getter must read the same key with the same type as the value. Example: debug is stored as
// false, set_debug(true) sets true and the save fails; false is set again, the answer is false and
// debug_ is never touched.
template <class T, class Get>
bool StoreInto(Options& options, const char* key, const T& value, Get get) {
    const auto before = Held(get);
    options.Set(key, value);
    if (options.Save()) return true;
    // What the store held comes back, so that no later save of another
    // setting writes the refused value.
    if (before) options.Set(key, *before);
    KV_UERROR("client_config") << "[ClientConfig][" << key
                               << " not stored: the preferences cannot be written][the setting stays as it was]";
    return false;
}

}  // namespace

// Text must arrive as a std::string. A plain string literal would convert to bool more readily
// than to std::string and pick the overload below.
bool ClientConfig::Store(const char* key, const std::string& value) {
    return StoreInto(*options_, key, value, [&] { return options_->GetString(key); });
}

bool ClientConfig::Store(const char* key, bool value) {
    return StoreInto(*options_, key, value, [&] { return options_->GetBool(key); });
}

bool ClientConfig::Store(const char* key, int value) {
    return StoreInto(*options_, key, value, [&] { return options_->GetInt(key); });
}

// Changes paths only: no folder is created and no file is moved. The err and responses folders
// have no part here because they are derived from path_work_ when they are needed.
void ClientConfig::ApplyPathWork(const Path& folder) {
    path_work_ = folder;
    path_log_ = Below(folder, "logs");
    path_input_ = Below(folder, "input");
    path_valid_ = Below(folder, "valid");
    path_output_ = Below(folder, "output");
    path_archive_ = Below(folder, "archive");
    path_archive_response_ = Below(folder, "responses-archive");
}

bool ClientConfig::set_debug(bool value) {
    if (!Store(kDebugKey, value)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    debug_ = value;
    return true;
}

bool ClientConfig::set_archive(bool value) {
    if (!Store(kArchiveKey, value)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    archive_ = value;
    return true;
}

bool ClientConfig::set_sec_client_login(std::string login) {
    // The store has to get the login before the move below hands its text to the member.
    if (!Store(kLoginKey, login)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    sec_client_login_ = std::move(login);
    return true;
}

bool ClientConfig::set_path_work(const Path& folder) {
    KV_UDEBUG("client_config") << "[ClientConfig::set_path_work][path=" << folder.ToString() << "]";
    if (!Store(kWorkDirKey, folder.ToString())) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    ApplyPathWork(folder);
    return true;
}

bool ClientConfig::set_path_invoice(const Path& folder) {
    if (!Store(kInputDirKey, folder.ToString())) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    path_invoice_ = folder;
    return true;
}

bool ClientConfig::set_path_response(const Path& folder) {
    if (!Store(kOutputDirKey, folder.ToString())) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    path_response_ = folder;
    return true;
}

bool ClientConfig::set_zsr_down_filter(const std::string& filter) {
    // The trimmed text goes to both the store and the member, so they agree. A filter of blanks
    // only becomes empty, and with an empty filter SendStep::Cleanup skips the answer download.
    const std::string trimmed = Trimmed(filter);
    if (!Store(kZsrFilterKey, trimmed)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    zsr_down_filter_ = trimmed;
    return true;
}

// ---------------------------------------------------------------- option access

std::string ClientConfig::GetOption(const std::string& key, const std::string& def) {
    // Only a missing option turns into the default. Any other exception reaches the caller, which
    // during construction means that the object is not built.
    try {
        return options_->GetString(key);
    } catch (const OptionNotFoundException&) {
        return def;
    }
}

bool ClientConfig::GetOptionBool(const std::string& key, bool def) {
    try {
        return options_->GetBool(key);
    } catch (const OptionNotFoundException&) {
        return def;
    }
}

int ClientConfig::GetOptionInt(const std::string& key, int def) {
    try {
        return options_->GetInt(key);
    } catch (const OptionNotFoundException&) {
        return def;
    }
}

Path ClientConfig::GetOptionPath(const std::string& key, const Path& def) {
    std::string text;
    try {
        text = options_->GetString(key);
    } catch (const OptionNotFoundException&) {
        return def;
    }
    // The test is made on the parsed path. If inputDir is stored as an empty text, the constructor
    // gets the default invoice folder here and then writes that back in its place.
    const Path folder(text, true);
    return folder.ToString().empty() ? def : folder;
}

void ClientConfig::SetOption(const std::string& key, const std::string& value) {
    // The members do not follow: SetOptionBool("debug", true) leaves get_debug as it was, whereas
    // set_debug changes both. The value waits in the store for the next save, which may be one
    // made by a setter for another key.
    options_->Set(key, value);
}
void ClientConfig::SetOptionBool(const std::string& key, bool value) { options_->Set(key, value); }
void ClientConfig::SetOptionInt(const std::string& key, int value) { options_->Set(key, value); }
void ClientConfig::SetOptionPath(const std::string& key, const Path& value) {
    options_->Set(key, value.ToString());
}

}  // namespace kolvan
}  // namespace dorvel
