/*
 * Offers an available update to the user and, once accepted, downloads, checks and opens it.
 * CheckVersion asks the server, compares versions and shows the alert through a call to the main
 * thread; the answer comes back in a record on its own stack. On consent InstallUpdate fetches the
 * zip, opens the private folder and hands the bytes to InstallUpdatePackage, which verifies each
 * package against its signature before StartInstaller gets its path. UpdateFolder::Open must
 * succeed before its descriptor or path is used. The helpers mostly report failure as a reason
 * text, which the callers log before giving up or going on with the next package.
 */
#include "engine/UpdateOffer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "engine/CFRef.h"
#include "engine/ClientConfig.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/SendStep.h"
#include "foundation/DurableFile.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Handles.h"
#include "foundation/Localize.h"
#include "foundation/LogRedact.h"
#include "foundation/Unzip.h"
#include "platform/CFBundle.h"
#include "platform/CoreFoundation.h"
#include "platform/Folders.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"
#include "transport/HttpClient.h"
#include "transport/VelcrestClient.h"

// Handed to the installer as its environment, so it inherits what this process has.
extern char** environ;

#define SEND_DEBUG KV_UDEBUG("send_step")
#define SEND_WARN KV_UWARN("send_step")
#define SEND_ERROR KV_UERROR("send_step")

namespace dorvel {
namespace kolvan {

namespace {

// The text is copied, so the result outlives the CFString. A null string and one that has no UTF-8
// pointer to lend both come back empty; callers cannot tell the two apart.
std::string Utf8(CFStringRef text) {
    const char* held = text ? CFStringGetCStringPtr(text, kCFStringEncodingUTF8) : nullptr;
    return held ? held : std::string();
}

// The cache folder of the XDG conventions; empty when there is none.
std::string CacheHome() {
    // A relative XDG_CACHE_HOME is ignored like a missing one, since it would depend on the
    // working directory.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return cache;
    const std::string home = platform::HomeFolder();
    return home.empty() ? home : home + "/.cache";
}

// Opens the folder name below the folder descriptor at, creating it 0700;
// refused unless it is a real folder of ours.
common::UniqueFd OpenPrivateFolder(int at, const std::string& name, std::string& why) {
    int error = 0;
    // The name is resolved from the descriptor at, not from a full path, so swapping a folder
    // higher up does not redirect it.
    common::UniqueFd fd = common::durable::OpenFolderAt(at, name, true, 0700, error);
    if (!fd) {
        why = (error == ELOOP || error == ENOTDIR ? "not a folder (or a symbolic link): " : "cannot open ") +
              name + ": " + std::strerror(error);
        return fd;
    }
    // The check asks the open descriptor, not the name, so what is examined is the very folder
    // that will be used. A failed check resets fd, because callers look only at the descriptor to
    // see a refusal.
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        why = "not a folder owned by the user: " + name;
        fd.reset();
    }
    return fd;
}

// The length is compared first because the subtraction would wrap for a text shorter than the
// tail. For "a.pkg" and ".pkg" the compare starts at 5 - 4 = 1; a name that is just ".pkg" matches
// too.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Appends the oldest entry of OpenSSL's error queue to what, then empties the queue so that a
// later message does not pick up a stale error. With an empty queue the result is what alone.
std::string OpenSslError(const char* what) {
    std::string text = what;
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return text;
}

// Blocks until the child ends, so it belongs on a thread of its own. A wait interrupted by a
// signal is repeated; any other failure ends the loop. The exit status is dropped.
void Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// "1.2" against "1.3" differs at index 2, '2' is below '3', so true. "1.9" against "1.10" is
// decided at the same index, where '9' is above '1', so false. Equal texts give false, hence no
// offer for the running build.
bool IsNewerVersion(const std::string& build, const std::string& announced) {
    const size_t n = build.size() < announced.size() ? build.size() : announced.size();
    for (size_t i = 0; i < n; ++i) {
        // Plain char may be signed; without the casts, bytes from 0x80 up could sort below ASCII.
        const unsigned char b = static_cast<unsigned char>(build[i]);
        const unsigned char a = static_cast<unsigned char>(announced[i]);
        if (b != a) return b < a;
    }
    return build.size() < announced.size();
}

// An empty result is no error here: VerifyPackageSignature answers an empty path with a reason, so
// no package is opened.
std::string DefaultUpdateSignerPath() {
    const CFRef id(CFStringFromUTF8(kFrameworkBundleId));
    // Obtained by a Get function, so the reference is borrowed and must not go into a CFRef,
    // unlike the results of the Create and Copy calls around it.
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(id.as<CFStringRef>());
    if (!bundle) return std::string();
    const CFRef name(CFStringFromUTF8(kUpdateSignerResource));
    const CFRef type(CFStringFromUTF8(kUpdateSignerResourceType));
    const CFRef url(CFBundleCopyResourceURL(bundle, name.as<CFStringRef>(), type.as<CFStringRef>(), nullptr));
    if (!url.get()) return std::string();
    std::vector<UInt8> buf(PATH_MAX + 1);
    if (!CFURLGetFileSystemRepresentation(url.as<CFURLRef>(), true, buf.data(), CFIndex(buf.size())))
        return std::string();
    return reinterpret_cast<const char*>(buf.data());
}

UpdateFolder::~UpdateFolder() = default;

// Works downwards: cache folder, bundle folder, TemporaryItems, each of the last two opened
// through the descriptor of the one above. OpenPrivateFolder has already filled why when it
// returns no descriptor.
bool UpdateFolder::Open(std::string& why) {
    std::string cache = CacheHome();
    while (cache.size() > 1 && cache.back() == '/') cache.pop_back();
    if (cache.empty()) {
        why = "no home folder";
        return false;
    }
    // The cache folder itself is the user's choice (it may be a link); only the
    // two folders of our own must be private.
    if (!platform::CreateFolders(cache, 0700)) {
        why = "cannot create " + cache + ": " + std::strerror(errno);
        return false;
    }
    int error = 0;
    const common::UniqueFd home = common::durable::OpenFolderBelow(cache, "", false, 0700, error);
    if (!home) {
        why = "cannot open " + cache + ": " + std::strerror(error);
        return false;
    }
    const common::UniqueFd parent = OpenPrivateFolder(home.get(), kFrameworkBundleId, why);
    if (!parent) return false;
    common::UniqueFd fd = OpenPrivateFolder(parent.get(), "TemporaryItems", why);
    if (!fd) return false;
    // The members are set only after both private folders have passed, so a failed Open leaves the
    // object as it was.
    fd_ = std::move(fd);
    path_ = cache + "/" + kFrameworkBundleId + "/TemporaryItems";
    return true;
}

// Needs a successful Open. The old entry is unlinked first and the file then created anew;
// unlinking removes a symbolic link itself, not its target. A missing file (ENOENT) is the normal
// case, while a folder of that name makes the call fail.
bool UpdateFolder::WriteFile(const std::string& name, const std::string& bytes, std::string& why) const {
    if (unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        why = "cannot replace " + name + ": " + std::strerror(errno);
        return false;
    }
    // The result is an errno value, 0 for success, and so goes straight to strerror.
    if (const int err = common::durable::WriteNewFile(fd_.get(), common::durable::Only(name), bytes, 0600)) {
        why = "cannot write " + name + ": " + std::strerror(err);
        return false;
    }
    return true;
}

// An empty string is the only success; every early exit must therefore return some text, or the
// caller would open an unverified package.
std::string VerifyPackageSignature(const std::string& content, const std::string& signature_der,
                                   const std::string& signer_certificate_file) {
    ERR_clear_error();
    if (signer_certificate_file.empty()) return "no signer certificate configured";
    common::BioHandle certBio(BIO_new_file(signer_certificate_file.c_str(), "r"));
    if (!certBio) return OpenSslError(("cannot read the signer certificate " + signer_certificate_file).c_str());
    common::X509Handle signer(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    if (!signer) return OpenSslError(("no certificate in " + signer_certificate_file).c_str());
    // d2i_CMS_ContentInfo takes the length as a long, hence the upper bound beside the test for
    // empty.
    if (signature_der.empty() || signature_der.size() > size_t(LONG_MAX)) return "empty signature";
    // BIO_new_mem_buf takes an int length; a larger size would be cut by the cast below.
    if (content.size() > size_t(INT_MAX)) return "package too large to verify";

    // d2i moves the pointer it is given past the parsed bytes, so it gets a local one.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(signature_der.data());
    common::CmsContentInfoHandle cms(d2i_CMS_ContentInfo(nullptr, &p, long(signature_der.size())));
    if (!cms) return OpenSslError("signature is no CMS structure");
    // A signature that carries its own content is refused, so that what is verified is the content
    // passed in.
    if (CMS_is_detached(cms.get()) != 1) return "signature is not detached";

    // The pinned certificate is the only signer looked at (CMS_NOINTERN) and its
    // own trust anchor (a partial chain ending at it is accepted).
    common::X509StoreHandle store(X509_STORE_new());
    common::X509StackHandle certs(sk_X509_new_null());
    // The store takes its own reference to the certificate. The extra one from X509_up_ref is
    // meant for the stack and comes last in the chain, so an earlier failure has none to give
    // back.
    if (!store || !certs || X509_STORE_add_cert(store.get(), signer.get()) != 1 ||
        X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN) != 1 ||
        X509_up_ref(signer.get()) != 1)
        return OpenSslError("cannot set up the verification");
    // The push returns the new count, or 0 or less on failure; the stack has not taken the extra
    // reference then, so it is released here.
    if (sk_X509_push(certs.get(), signer.get()) <= 0) {
        X509_free(signer.get());
        return OpenSslError("cannot set up the verification");
    }
    common::BioHandle data(BIO_new_mem_buf(content.data(), int(content.size())));
    if (!data) return OpenSslError("cannot set up the verification");
    // CMS_BINARY keeps OpenSSL from translating line ends, which would change the bytes of a
    // package and so its digest. The output BIO is null because only the verdict matters.
    if (CMS_verify(cms.get(), certs.get(), store.get(), data.get(), nullptr, CMS_BINARY | CMS_NOINTERN) != 1)
        return OpenSslError("signature does not verify");
    ERR_clear_error();
    return std::string();
}

// A returned process id says that the program was started, not that it installed anything; its
// exit status is not reported.
pid_t StartInstaller(const std::string& program, const std::string& package, std::string& why) {
    if (program.empty()) {
        why = "no installer program set";
        return -1;
    }
    posix_spawnattr_t attr;
    if (int rc = posix_spawnattr_init(&attr); rc != 0) {
        why = std::strerror(rc);
        return -1;
    }
    // The program starts with no signal blocked and SIGPIPE at its default,
    // whatever this process has set up for itself.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // argv takes pointers to writable characters, so both texts are copied into buffers with a
    // closing zero. The path stays one argument even with spaces in it, as no shell splits it.
    std::vector<char> prog(program.begin(), program.end());
    prog.push_back('\0');
    std::vector<char> path(package.begin(), package.end());
    path.push_back('\0');
    char* argv[] = {prog.data(), path.data(), nullptr};
    pid_t pid = -1;
    // "xdg-open" has no slash and is searched on PATH; "/opt/x/run" is started as given. Both
    // functions return the error number instead of setting errno, so rc is what strerror needs.
    const int rc = program.find('/') != std::string::npos
                       ? posix_spawn(&pid, prog.data(), nullptr, &attr, argv, environ)
                       : posix_spawnp(&pid, prog.data(), nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        why = "cannot start " + program + ": " + std::strerror(rc);
        return -1;
    }
    try {
        // Thread creation can throw. The installer is already running by then, so the exception is
        // swallowed and the process id still returned.
        std::thread(Reap, pid).detach();
    } catch (...) {
        // Without a reaper the ended program stays a zombie until we exit.
    }
    return pid;
}

// Runs in two passes: first the files are written and the packages noted, then each noted package
// is verified and opened. Trouble with one file or package is logged and the others go on.
int InstallUpdatePackage(const std::string& zip_bytes, const UpdateFolder& folder,
                         const UpdateInstallSettings& settings) {
    // Packages left by an earlier update go first.
    std::vector<common::FolderEntry> entries;
    common::ListFolder(folder.fd(), entries);
    // A leftover that cannot be removed does not stop the update: the packages to open come from
    // the new zip, not from a listing of the folder.
    for (const common::FolderEntry& entry : entries)
        if (EndsWith(entry.name, ".pkg") && unlinkat(folder.fd(), entry.name.c_str(), 0) != 0)
            SEND_WARN << "[SendStep::Cleanup][CheckVersion][cannot remove " << entry.name << ": "
                      << std::strerror(errno) << "]";

    compress::Unzip unzip;
    unzip.OpenFromContent(zip_bytes);
    // Must be set before the extraction, which then yields bare file names.
    unzip.set_options(compress::Unzip::kNoFolderNames);
    std::map<std::string, std::string> files;
    unzip.ExtractAllFiles(files);

    std::vector<std::string> packages;
    for (const auto& [name, content] : files) {
        // The name becomes both a file in the folder and the end of the path given to the
        // installer, so one that could lead elsewhere is passed over.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
        std::string why;
        if (!folder.WriteFile(name, content, why)) {
            SEND_WARN << "[SendStep::Cleanup][CheckVersion][" << why << "]";
            continue;
        }
        // Reached only after the write succeeded, so the second pass does not hand the installer a
        // path that was not written.
        if (EndsWith(name, ".pkg")) packages.push_back(name);
    }

    int opened = 0;
    for (const std::string& name : packages) {
        // For "a.pkg" the entry "a.pkg.sig" is needed. It is looked up in the extracted map, not
        // on disk, so a failed write of the signature file does not matter here.
        const auto signature = files.find(name + ".sig");
        const std::string why = signature == files.end()
                                    ? "no signature " + name + ".sig"
                                    : VerifyPackageSignature(files.at(name), signature->second,
                                                             settings.signer_certificate);
        if (!why.empty()) {
            SEND_WARN << "[SendStep::Cleanup][CheckVersion][package " << name << " not opened: " << why << "]";
            continue;
        }
        std::string failed;
        if (StartInstaller(settings.installer, folder.path() + "/" + name, failed) < 0) {
            SEND_WARN << "[SendStep::Cleanup][CheckVersion][package " << name << " not opened: " << failed << "]";
            continue;
        }
        ++opened;
    }
    return opened;
}

// ---------------------------------------------------------------------------
// The offer

namespace {

// Atomic because the setter and the alert may run on different threads. Null means no user
// interface, and the offer then counts as declined.
std::atomic<NewVersionAlertPresenter> g_presenter{nullptr};
// Replaces MPRemoteCall when set; null selects the real call.
std::atomic<testing::MainThreadCall> g_main_thread_call{nullptr};

// The translation of the key in the framework's strings table "kolvan"; the
// key itself when there is none.
std::string AlertText(CFBundleRef bundle, const char* key) {
    if (!bundle) return key;
    const CFRef keyString(CFStringFromUTF8(key));
    const CFRef text(CFBundleCopyLocalizedString(bundle, keyString.as<CFStringRef>(), CFSTR(""), CFSTR("kolvan")));
    const std::string utf8 = Utf8(text.as<CFStringRef>());
    return utf8.empty() ? std::string(key) : utf8;
}

}  // namespace

void SetNewVersionAlertPresenter(NewVersionAlertPresenter presenter) noexcept { g_presenter = presenter; }

namespace testing {
void SetMainThreadCall(MainThreadCall call) noexcept { g_main_thread_call = call; }
}  // namespace testing

// Runs on the far side of the main thread call, so it has that call's void* signature and answers
// through record->accepted; the return value is null in every case. Exceptions are caught here
// because they must not pass through the calling C interface, and they count as "later".
void* showNewVersionAlert(void* parameter) {
    auto* record = static_cast<NewVersionAlertRecord*>(parameter);
    if (!record) return nullptr;
    try {
        const CFRef id(CFStringFromUTF8(kFrameworkBundleId));
        CFBundleRef bundle = CFBundleGetBundleWithIdentifier(id.as<CFStringRef>());
        // Set before anything is asked, so the return without a presenter already means "later".
        record->accepted = false;
        const std::string title = AlertText(bundle, "Eine neue Version der Software ist erhaeltlich.");
        const std::string upgrade = AlertText(bundle, "Jetzt upgraden");
        const std::string later = AlertText(bundle, "Spaeter");
        const NewVersionAlertPresenter presenter = g_presenter.load();
        if (!presenter) return nullptr;  // no user interface: later
        const std::string text = Utf8(record->message);
        record->accepted = presenter(title, text, upgrade, later);
    } catch (...) {
        record->accepted = false;
    }
    return nullptr;
}

// Does nothing without a Trust Center client. Exceptions are logged and end here, so a failed
// update check does not disturb the rest of the send step.
void SendStep::CheckVersion() {
    if (!vc_client_) return;
    try {
        const std::string build = GetClientBuildDate();
        const VersionInfoPtr answer = vc_client_->QueryVersion2(build, core_->get_lang());
        if (!answer || answer->url.empty()) return;
        if (!IsNewerVersion(build, answer->currentVersion)) return;
        // Flag and message are stored before the auto-update setting is looked at, so with the
        // setting off the core still knows of the new version; only the alert and the installation
        // are left out.
        core_->set_update_available(true);
        core_->set_update_message(answer->info);
        if (!core_->get_auto_update()) return;

        const std::string text =
            std::string(common::Localize::getString(2)) + "\r\n\r\n" + core_->get_update_message();
        NewVersionAlertRecord record;
        record.accepted = false;
        {
            // Null when the bytes are not valid UTF-8, which leads to the Latin-1 fallback below.
            CFStringRef utf8 = CFStringFromUTF8(text);
            // Not UTF-8: each byte is taken as a character.
            const CFRef message(utf8 ? utf8
                                     : CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingISOLatin1));
            // The record only borrows the string that message owns, so the alert has to be over
            // before this block ends.
            record.message = message.as<CFStringRef>();
            // The call has to return only after the function has finished: record lives on this
            // stack, and accepted is read right after.
            const testing::MainThreadCall call = g_main_thread_call.load();
            (call ? call : &MPRemoteCall)(&showNewVersionAlert, &record, kMPOwningProcessRemoteContext);
            // message is released at the end of this block; clearing the field keeps a dangling
            // pointer out of the record.
            record.message = nullptr;
        }
        if (!record.accepted) return;
        InstallUpdate(answer->url);
    } catch (const common::RuntimeException& e) {
        SEND_ERROR << "[SendStep::Cleanup][CheckVersion failed][" << e.DisplayText() << "]";
    } catch (...) {
        SEND_ERROR << "[SendStep::Cleanup][CheckVersion failed][unknow exception]";
    }
}

// Each condition that fails ends the installation without an exception of its own; what HttpClient
// or the unzipping may throw is caught in CheckVersion.
void SendStep::InstallUpdate(const std::string& url) {
    const std::shared_ptr<SecurityClient> sec = core_->get_sec_client();
    if (!sec) return;
    // The package goes only through the HIN proxy to a host it secures.
    if (!sec->IsUrlSecure(url)) {
        // A URL may carry a user name and password, which are stripped before it reaches the log.
        SEND_WARN << "[SendStep::Cleanup][CheckVersion][update url is not secure: " << dorvel::common::StripUrlUserInfo(url) << "]";
        return;
    }
    HttpClient http(sec);  // its proxy; redirects only to hosts it secures
    // Lets a stop request reach a running download, so that stopping the run need not wait for a
    // large package.
    http.set_cancel_check([] { return AbstractStep::stop_.load(); });
    const int status = http.Get(url);
    // Any 2xx status counts as success, so 200 and 204 pass and 304 or 404 end the update with a
    // debug record. The private folder is not touched before this.
    if (status < 200 || status > 299) {
        SEND_DEBUG << "[SendStep::Cleanup][CheckVersion][download status " << status << "]";
        return;
    }
    UpdateFolder folder;
    std::string why;
    if (!folder.Open(why)) {
        SEND_WARN << "[SendStep::Cleanup][CheckVersion][no temporary items folder: " << why << "]";
        return;
    }
    const std::string package = http.Reply();
    // The zip is kept in the folder under a fixed name, replacing the one of an earlier update.
    // The installation below works from the bytes in memory and does not read this file back.
    if (!folder.WriteFile("kolvan.zip", package, why)) {
        SEND_WARN << "[SendStep::Cleanup][CheckVersion][" << why << "]";
        return;
    }
    UpdateInstallSettings settings;
    // The framework's own certificate is the fallback for the option. If that is missing too, the
    // setting stays empty and each package is turned down with a WARN record.
    settings.signer_certificate = config_->GetOption(kOptionUpdateSigner, DefaultUpdateSignerPath());
    settings.installer = config_->GetOption(kOptionUpdateInstaller, kDefaultUpdateInstaller);
    InstallUpdatePackage(package, folder, settings);
}

}  // namespace kolvan
}  // namespace dorvel
