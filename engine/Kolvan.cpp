/*
 * Creates the engine core that the process shares and brings it up in a fixed order. Instance
 * builds it under a lock and publishes it only after Init has run through configuration, logging,
 * libxml2, stored configuration, language, trust centre and duplicate log. Each step stores its
 * part in a member guarded by mutex_, and later steps fetch it through getters that copy under
 * that mutex, so steps cannot be swapped freely. Files that block a start are renamed aside or,
 * for download leftovers, deleted. The folder checks keep the duplicate log and the diagnostic
 * log, both named kolvan.log, from being one file.
 */
#include "engine/Kolvan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlversion.h>

#include "engine/CFRef.h"
#include "engine/ClientConfig.h"
#include "engine/Clock.h"
#include "engine/DuplicateLog.h"
#include "engine/DurableFile.h"
#include "engine/EngineLog.h"
#include "engine/KolvanLogger.h"
#include "engine/Options.h"
#include "engine/StepSemaphore.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Handles.h"
#include "foundation/Localize.h"
#include "foundation/LogRedact.h"
#include "model/EntityLoader.h"
#include "model/XmlErrors.h"
#include "model/XsltFunction.h"
#include "platform/CFBundle.h"
#include "transport/ClientIdentity.h"

namespace dorvel {
namespace kolvan {

using dorvel::common::Path;

// The unit name must be a string literal: KV_ULOG joins it with ".cpp" at compile time.
#define CORE_LOG(level) KV_ULOG("kolvan", level)

namespace {

// The process's core and the cores of failed start-ups. Both live until the
// process ends: a core's destructor cleans up libxml2 for the whole process,
// which would undo what the next start-up relies on.
std::mutex& InstanceMutex() {
    static std::mutex mutex;
    return mutex;
}
// The pointer is allocated and never deleted, so no destructor of the core runs during exit. The
// caller must hold InstanceMutex, as Instance and ForgetInstance do.
std::shared_ptr<Kolvan>& TheInstance() {
    static auto* instance = new std::shared_ptr<Kolvan>();
    return *instance;
}
// The list has no lock of its own and relies on the InstanceMutex its callers hold. A null core is
// ignored, which covers ForgetInstance before any core exists.
void KeepUntilExit(std::shared_ptr<Kolvan> core) {
    static auto* kept = new std::vector<std::shared_ptr<Kolvan>>();
    if (core) kept->push_back(std::move(core));
}

// Separate from InstanceMutex because the constructor takes it while Instance already holds that
// one; a std::mutex cannot be locked twice by the same thread.
std::mutex resource_override_mutex;
Path& ResourceOverride() {
    static Path folder;
    return folder;
}

// The folder of the main bundle's resource "kolvan.xml"; empty without one.
std::string MainBundleResourceFolder() {
    // Stays a bare pointer because a CoreFoundation Get function hands over no ownership; the
    // Create and Copy results below are owned and go into CFRef.
    CFBundleRef bundle = CFBundleGetMainBundle();
    if (!bundle) return std::string();
    CFRef name(CFStringFromUTF8("kolvan.xml"));
    CFRef url(CFBundleCopyResourceURL(bundle, name.as<CFStringRef>(), nullptr, nullptr));
    if (!url.get()) return std::string();
    CFRef path(CFURLCopyFileSystemPath(url.as<CFURLRef>(), kCFURLPOSIXPathStyle));
    // The text still ends in the resource's own name; the constructor cuts it off with
    // SetFileName("").
    return CFStringCopyUTF8String(path.as<CFStringRef>());
}

// Compares device and inode after following links, so two spellings or hard links of one file
// match. False when either path cannot be examined: two paths that do not exist yet are never the
// same object.
bool SameObject(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

namespace testing {
// Takes effect for cores built afterwards, since the constructor reads the override once. An empty
// folder brings back the normal lookup.
void SetResourceFolder(const Path& folder) {
    std::lock_guard<std::mutex> lock(resource_override_mutex);
    ResourceOverride() = folder;
}
// The next Instance call builds a new core, while the old one stays alive in the kept list and so
// does not clean up libxml2 under its successor.
void ForgetInstance() {
    std::lock_guard<std::mutex> lock(InstanceMutex());
    KeepUntilExit(std::move(TheInstance()));
    TheInstance().reset();
}
}  // namespace testing

// ---------------------------------------------------------------- creation

std::shared_ptr<Kolvan> Kolvan::Instance() {
    // Serialises the creation; Init takes no lock that a caller of Instance holds.
    std::lock_guard<std::mutex> lock(InstanceMutex());
    if (TheInstance()) return TheInstance();
    // A shared_ptr must own the core before Init runs, because Init calls shared_from_this() for
    // the configuration and the logger. That is also why this work is not done in the constructor.
    std::shared_ptr<Kolvan> core(new Kolvan());
    try {
        core->Init();
    } catch (...) {
        // The exception goes on to the caller and TheInstance stays empty, so a later call tries
        // again with a fresh core.
        KeepUntilExit(std::move(core));
        throw;
    }
    // Set only after Init has succeeded, so no caller receives a half-built core. Init must not
    // call Instance itself: InstanceMutex is still held here.
    TheInstance() = core;
    return core;
}

// Picks the resource folder by rank: the override if one is set, else the folder of the bundle's
// kolvan.xml, else the path of the executable assigned first.
Kolvan::Kolvan() {
    resource_path_.Assign(Path::ExePath());
    Path folder;
    {
        std::lock_guard<std::mutex> lock(resource_override_mutex);
        folder = ResourceOverride();
    }
    if (!folder.ToString().empty()) {
        resource_path_ = folder.MakeDirectory();
    } else {
        const std::string resource = MainBundleResourceFolder();
        if (!resource.empty()) {
            resource_path_.Assign(resource);
            resource_path_.SetFileName("");
        }
    }
    CORE_LOG(dorvel::log::kDebug) << "Kolvan::Kolvan: resource path=" << resource_path_.ToString();
}

Kolvan::~Kolvan() {
    // Never reached while the process runs: every core is kept until it ends.
    xmlCleanupParser();
}

// Runs once per core, before the core is published. Whatever a step throws leaves as an
// ApplicationException, and the parts stored so far stay in the core, which Instance then keeps.
void Kolvan::Init() {
    try {
        // 0. what libxml2 opens by name passes the safe loader from the first
        // parse on (the resource folder is allowed in step 5)
        InstallExternalEntityLoader(std::string());

        // 1. client configuration: options and folders
        const auto config = std::make_shared<ClientConfig>(shared_from_this());
        {
            // The lock covers the assignment alone. The calls that follow use getters that lock
            // the same mutex_, so a wider scope would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            config_ = config;
        }
        // Belongs exactly here: it reads the folders through get_config(), and its exception must
        // come before the logger is built, which would open the diagnostic log.
        CheckLogFilesApart();

        // 2. message logger, which installs the diagnostic sink
        const bool debug = config->get_debug();
        const auto logger =
            std::make_shared<KolvanLogger>(shared_from_this(), debug ? dorvel::log::kDebug : dorvel::log::kInfo);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            logger_ = logger;
        }

        // 3. start lines
        CORE_LOG(dorvel::log::kInfo) << "[Kolvan::Init][starting kolvan][version " << GetClientVersion()
                                     << "-" << "]";
        CORE_LOG(dorvel::log::kInfo) << "[Kolvan::Init][starting kolvan][Debug mode = " << (debug ? 1 : 0)
                                     << "]";
        CORE_LOG(dorvel::log::kDebug) << "[Kolvan::Init][client config initialized]";
        // The user-info part of both URLs is stripped before logging, so a name or password
        // written into a URL does not reach the record.
        CORE_LOG(dorvel::log::kInfo) << "[ClientConfig::ClientConfig][forceLocalConfig="
                                     << (config->get_force_local_config() ? 1 : 0)
                                     << "][certUrl=" << dorvel::common::StripUrlUserInfo(config->get_url_cert())
                                     << "][downUrl=" << dorvel::common::StripUrlUserInfo(config->get_url_down())
                                     << "]";

        // 4. step semaphore
        const auto semaphore = std::make_shared<StepSemaphore>("kvStSem");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            step_semaphore_ = semaphore;
        }

        // 5. libxml2, checked against the library the process runs with; what
        // it opens by name comes from the package or the resources alone
        xmlInitParser();
        xmlCheckVersion(LIBXML_VERSION);
        // Replaces the loader of step 0, which was given no folder. It has to happen before step 6
        // loads the configuration.
        InstallExternalEntityLoader(get_resource_path().ToString());
        CORE_LOG(dorvel::log::kDebug) << "[Kolvan::Init][lib xml initalized]";

        // 6. local configuration (what a download cut short left goes first)
        RemoveDownloadLeftovers();
        LoadUntrustedConfig();
        CORE_LOG(dorvel::log::kInfo) << "[Kolvan::Init][config loaded and validated]";

        // 7. extension functions
        XsltFunction::Register();
        // Only a weak reference is handed over, so the extension functions do not prolong the life
        // of the configuration.
        XsltFunction::set_config(std::weak_ptr<Config>(config));

        // 8. message tables
        dorvel::common::Localize::addStringTable("de", dorvel::common::de);
        dorvel::common::Localize::addStringTable("fr", dorvel::common::fr);

        // 9. language
        const std::string preferred = getPreferedLanguage();
        // Only the prefix counts: "fr-CH" selects "fr", while "de-AT" and the fall-back "de"
        // select "de".
        set_lang(preferred.rfind("fr", 0) == 0 ? "fr" : "de");

        // 10. default trust centre
        SetDefaultTrustCenter();

        // 11. duplicate log
        OpenDuplicateLog();
        InstallXmlErrorLog();

        CORE_LOG(dorvel::log::kDebug) << "[Kolvan::Init]: successfully done";
    } catch (const dorvel::common::Exception& e) {
        // The caught exception is passed along as the cause; the branch below has no such object
        // and reports the failure alone.
        throw dorvel::common::ApplicationException("Kolvan init failed", e, 0);
    } catch (...) {
        throw dorvel::common::ApplicationException("Kolvan init failed", 0);
    }
}

namespace {

// True when a work folder's duplicate log would be the diagnostic log of the
// application-data folder: the same folder, or the same file by another path.
bool OneLogFile(const Path& work, const Path& app_data) {
    // Three tests, since each covers a case the others miss: equal text works for folders that do
    // not exist yet, the folder comparison finds links between folders, and the file comparison
    // finds two kolvan.log names for one file in different folders.
    Path diagnostic = app_data;
    diagnostic.SetFileName("kolvan.log");
    Path duplicates = work;
    duplicates.SetFileName("kolvan.log");
    return work.ToString() == app_data.ToString() || SameObject(work.ToString(), app_data.ToString()) ||
           SameObject(duplicates.ToString(), diagnostic.ToString());
}

}  // namespace

namespace {

// The absolute path with the links of the part that exists resolved and "."
// and ".." taken away; the part that does not exist yet follows as written.
std::string ResolvedPath(const std::string& path) {
    // Walks the path part by part, resolving links as it goes, so ".." applies to the link's
    // target as in the kernel. With /w linked to /data/w, "/w/new" becomes "/data/w/new" even if
    // "new" does not exist, and "/w/.." becomes "/data".
    std::string current;  // "" stands for the root
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Drops the last part: "/a/b" becomes "/a", and "/a" becomes "", the root. At the root
            // ".." changes nothing.
            current.erase(current.empty() ? 0 : current.rfind('/'));
            continue;
        }
        const std::string next = current + "/" + part;
        struct stat st;
        char real[PATH_MAX];
        // A link whose target is missing fails in realpath and is therefore kept as written, like
        // a part that does not exist.
        if (::lstat(next.c_str(), &st) == 0 && ::realpath(next.c_str(), real)) {
            current = real;
            // Keeps the rule that the root is the empty string; otherwise the next part would be
            // joined as "//part".
            if (current == "/") current.clear();
        } else {
            current = next;
        }
    }
    return current.empty() ? "/" : current;
}

// True when the path is the folder or lies below it (both resolved).
bool AtOrBelow(const std::string& path, const std::string& folder) {
    // The root needs its own case: for "/a" the test below would look for a slash at index 1 and
    // find "a".
    if (folder == "/") return true;
    // The slash after the prefix is required so that "/w/input2" does not count as lying below
    // "/w/input".
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

}  // namespace

// Accepts only an absolute path outside the application-data folder that is neither the work
// folder nor inside one of the listed subfolders. With work folder /w, "/w/input/x" is refused and
// "/w/mine" is accepted. Links are resolved on both sides first, so a link into a forbidden folder
// is refused too. False as long as no configuration is stored.
bool Kolvan::IsUsableUserFolder(const Path& folder) const {
    const std::shared_ptr<ClientConfig> config = get_config();
    if (!config) return false;
    const std::string text = folder.ToString();
    if (text.empty() || text[0] != '/') return false;
    const std::string chosen = ResolvedPath(text);
    if (AtOrBelow(chosen, ResolvedPath(config->get_path_app_data().ToString()))) return false;
    const std::string work = ResolvedPath(config->get_path_work().ToString());
    if (chosen == work) return false;
    for (const char* own : {"input", "valid", "output", "err", "archive", "responses", "responses-archive", "logs"})
        if (AtOrBelow(chosen, ResolvedPath(work + "/" + own))) return false;
    return true;
}

// Looser than the user-folder test: a folder below the application-data folder passes, as long as
// the two kolvan.log files stay distinct.
bool Kolvan::IsUsableWorkFolder(const Path& folder) const {
    const std::shared_ptr<ClientConfig> config = get_config();
    if (!config) return false;
    const std::string work = folder.ToString();
    return !work.empty() && work[0] == '/' && !OneLogFile(folder, config->get_path_app_data());
}

// Needs the configuration to be stored already. Returns quietly when the logs are apart; otherwise
// it throws, which ends Init.
void Kolvan::CheckLogFilesApart() {
    const std::shared_ptr<ClientConfig> config = get_config();
    Path diagnostic = config->get_path_app_data();
    diagnostic.SetFileName("kolvan.log");
    const Path duplicates = config->get_duplicate_log_file();
    const bool same = OneLogFile(config->get_path_work(), config->get_path_app_data());
    if (!same) return;
    const std::string text = "[Kolvan::Init][the duplicate log " + duplicates.ToString() +
                             " and the diagnostic log " + diagnostic.ToString() +
                             " are one file: choose a work folder apart from the application-data "
                             "folder]";
    // The diagnostic log is not opened on that file; the record also goes to
    // standard error so that it is seen.
    CORE_LOG(dorvel::log::kError) << text;
    dorvel::log::StdErrLogger stderr_sink;
    dorvel::log::LogMessage("kolvan.cpp", __LINE__, dorvel::log::kError, stderr_sink).stream() << text;
    throw dorvel::common::RuntimeException(
        "Kolvan::Init: the work folder's duplicate log is the diagnostic log", duplicates.ToString(), 0);
}

// A log that cannot be loaded does not stop the start: the object is stored before loading and
// stays in place, empty. A missing file is created, an empty one is kept, and anything else is
// renamed aside before a new file is made.
void Kolvan::OpenDuplicateLog() {
    const std::string file = get_config()->get_duplicate_log_file().ToString();
    const auto log = std::make_shared<DuplicateLog>(dorvel::common::Path(file));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        duplicate_log_ = log;
    }
    if (log->Load()) return;

    struct stat st;
    // lstat looks at the name itself, so a symbolic link there, even a dangling one, counts as
    // present and is set aside rather than followed.
    if (::lstat(file.c_str(), &st) == 0) {
        // An empty file is the empty log that an earlier start made.
        if (S_ISREG(st.st_mode) && st.st_size == 0) return;
        if (!SetAsideDuplicateLog(file, "Kolvan::Init", "a new, empty duplicate log is started")) return;
    }
    // O_EXCL creates the file only if the name is still free and never through a link; 0600 limits
    // it to the owner. The descriptor is closed at once and a failure is passed over, because the
    // log's first Add writes the whole file when it is missing.
    const dorvel::common::UniqueFd created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// The last two arguments only fill the record. False means the file still has its old name, and
// OpenDuplicateLog then creates nothing.
bool Kolvan::SetAsideDuplicateLog(const std::string& file, const char* operation, const char* then) {
    // Damaged, unreadable or foreign: its bytes are kept under another name.
    const std::string aside = RenameAside(file);
    if (aside.empty()) {
        CORE_LOG(dorvel::log::kError) << "[" << operation << "][duplicate log " << file
                                      << " is unreadable or not a duplicate log and cannot be renamed aside: "
                                      << SysErrText(errno) << "][it is left as it is]";
        return false;
    }
    CORE_LOG(dorvel::log::kError) << "[" << operation << "][duplicate log " << file
                                  << " is unreadable or not a duplicate log][renamed to " << aside
                                  << "][" << then << "]";
    return true;
}

// Treats the two files as a pair, index 0 for the XML and 1 for the schema, and goes on to the
// second even if the first cannot be renamed. The argument completes the sentence in the record.
// Loading the bundled configuration is left to the caller.
void Kolvan::SetAsideStoredConfig(const std::string& why) {
    const Path folder = get_config()->get_path_app_data();
    std::string names[2], asides[2];
    int n = 0;
    for (const char* name : {"kolvan.xml", "kolvan.xsd"}) {
        Path file(folder);
        file.SetFileName(name);
        names[n] = file.ToString();
        struct stat st;
        if (::lstat(names[n].c_str(), &st) != 0) {
            asides[n] = "(none)";
        } else {
            asides[n] = RenameAside(names[n]);
            // errno has to be read right after RenameAside, before another call can change it.
            if (asides[n].empty()) asides[n] = "(not renamed: " + SysErrText(errno) + ")";
        }
        ++n;
    }
    CORE_LOG(dorvel::log::kError) << "[Kolvan::LoadUntrustedConfig][the stored configuration " << names[0]
                                  << " and " << names[1] << " " << why << "][renamed to " << asides[0]
                                  << " and " << asides[1] << "][the bundled configuration is loaded]";
}

void Kolvan::RemoveDownloadLeftovers() {
    const std::string folder = get_config()->get_path_app_data().ToString();
    // The entries are listed, examined and deleted relative to this descriptor, so all three act
    // on the same folder even if its path changes meanwhile. Without the folder there is nothing
    // to remove.
    const dorvel::common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    std::vector<dorvel::common::FolderEntry> entries;
    dorvel::common::ListFolder(dir.get(), entries);
    std::vector<std::string> leftovers;
    for (const auto& entry : entries) {
        const std::string& name = entry.name;
        // The prefix includes ".tmp-", so "kolvan.xml.tmp-1" is a candidate while the stored
        // "kolvan.xml" is not.
        if (name.rfind("kolvan.xml.tmp-", 0) != 0 && name.rfind("kolvan.xsd.tmp-", 0) != 0) continue;
        struct stat st;
        // Links are not followed and only regular files qualify; a link or folder with such a name
        // stays.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            leftovers.push_back(name);
    }
    // Sorted so that the records come in the same order whatever order the folder lists its
    // entries in.
    std::sort(leftovers.begin(), leftovers.end());
    for (const std::string& name : leftovers) {
        // A file that cannot be removed costs a WARN record only, and the start goes on.
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
            CORE_LOG(dorvel::log::kWarn) << "[Kolvan::Init][" << folder << name
                                         << " left by an interrupted configuration download: removed]";
        } else {
            CORE_LOG(dorvel::log::kWarn) << "[Kolvan::Init][" << folder << name
                                         << " left by an interrupted configuration download cannot be removed: "
                                         << SysErrText(errno) << "]";
        }
    }
}

// ---------------------------------------------------------------- accessors

void Kolvan::set_sec_client(std::shared_ptr<SecurityClient> client) {
    // Declared before the lock so that it is destroyed after the unlock. If this was the last
    // reference, the old client's destructor runs without mutex_ held and may call the core's
    // getters without deadlock. The next two setters rely on the same order.
    std::shared_ptr<SecurityClient> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    previous.swap(sec_client_);
    sec_client_ = std::move(client);
}

void Kolvan::set_vc_client(std::shared_ptr<VelcrestClient> client) {
    std::shared_ptr<VelcrestClient> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    previous.swap(vc_client_);
    vc_client_ = std::move(client);
}

void Kolvan::set_credential_cache(std::shared_ptr<CredentialCache> cache) {
    std::shared_ptr<CredentialCache> previous;
    std::lock_guard<std::mutex> lock(mutex_);
    previous.swap(credential_cache_);
    credential_cache_ = std::move(cache);
}

void Kolvan::set_lang(const std::string& lang) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lang_ = lang;
    }
    // Called after mutex_ is released, so the core's lock is not held while other code runs.
    dorvel::common::Localize::setCurrentLang(lang.c_str());
}

// The result is copied before the lock is released. For the shared pointers this means that a
// caller keeps its object alive even if a setter replaces it right afterwards.
#define KV_CORE_GETTER(type, name, member)        \
    type Kolvan::name() const {                   \
        std::lock_guard<std::mutex> lock(mutex_); \
        return member;                            \
    }

KV_CORE_GETTER(std::shared_ptr<ClientConfig>, get_config, config_)
KV_CORE_GETTER(std::shared_ptr<KolvanLogger>, get_logger, logger_)
KV_CORE_GETTER(std::shared_ptr<DuplicateLog>, get_duplicate_log, duplicate_log_)
KV_CORE_GETTER(std::shared_ptr<SecurityClient>, get_sec_client, sec_client_)
KV_CORE_GETTER(std::shared_ptr<VelcrestClient>, get_vc_client, vc_client_)
KV_CORE_GETTER(std::shared_ptr<CredentialCache>, get_credential_cache, credential_cache_)
KV_CORE_GETTER(std::shared_ptr<StepSemaphore>, get_step_semaphore, step_semaphore_)
KV_CORE_GETTER(std::string, get_session, session_)
KV_CORE_GETTER(std::string, get_update_message, update_message_)
KV_CORE_GETTER(std::string, get_lang, lang_)
KV_CORE_GETTER(std::shared_ptr<AbstractStep>, get_current_step, current_step_)
KV_CORE_GETTER(Path, get_resource_path, resource_path_)

#undef KV_CORE_GETTER

std::string Kolvan::get_lib_version() const { return GetLibVersion(); }
std::string Kolvan::get_machine_id() const { return GetMachineId(); }

void Kolvan::set_session(const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_ = session;
}
void Kolvan::set_update_message(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_message_ = message;
}
// Changes the stored path only; the entity loader keeps the folder it was given in step 5 of Init.
void Kolvan::set_resource_path(const Path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    resource_path_ = path;
}

void Kolvan::set_update_available(bool value) { update_available_ = value; }
bool Kolvan::get_update_available() const { return update_available_; }
void Kolvan::set_auto_update(bool value) { auto_update_ = value; }
bool Kolvan::get_auto_update() const { return auto_update_; }
void Kolvan::set_response_messages_enabled(bool value) { response_messages_enabled_ = value; }
bool Kolvan::get_response_messages_enabled() const { return response_messages_enabled_; }

// ---------------------------------------------------------------- language

std::string getPreferedLanguage() {
    CFRef languages(CFLocaleCopyPreferredLanguages());
    // The type is checked before the cast to an array; a missing or unexpected result falls back
    // to German.
    if (!languages.get() || CFGetTypeID(languages.get()) != CFArrayGetTypeID()) return "de";
    const auto list = languages.as<CFArrayRef>();
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
        const std::string entry =
            CFStringCopyUTF8String(static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i)));
        // The first match in the user's order wins and is returned whole: "it-CH", "fr-CH",
        // "de-CH" gives "fr-CH". Init shortens it to the language.
        if (entry.rfind("de", 0) == 0 || entry.rfind("fr", 0) == 0) return entry;
    }
    return "de";
}

}  // namespace kolvan
}  // namespace dorvel
