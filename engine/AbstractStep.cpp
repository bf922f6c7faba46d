/*
 * Runs one step over the files of a source folder. Run refreshes the configuration if needed, then
 * lets Init check the folders and queue file names. It turns one name at a time into a work
 * object, which HandleOne reads and passes to the derived class's Handle, or moves to the error
 * folder. The queue, the two counters and the folders kept open by UseFolder belong to the run and
 * are cleared at its end, by DeInit or by the handlers in Run. The static flags and the one-file
 * name are shared by the whole process, and stop_ is looked at between files.
 */
#include "engine/AbstractStep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "engine/ClientConfig.h"
#include "engine/ClientException.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "engine/StepWorkObject.h"
#include "foundation/DurableFile.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Localize.h"
#include "foundation/LogRedact.h"
#include "model/ConfigLoader.h"
#include "model/DocumentLoader.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"
#include "transport/VelcrestClient.h"

namespace dorvel {
namespace kolvan {

using common::File;
using common::Localize;
using common::Path;
using common::RuntimeException;

#define STEP_DEBUG KV_UDEBUG("abstract_step")
#define STEP_INFO KV_UINFO("abstract_step")

std::atomic<bool> AbstractStep::stop_{false};
std::atomic<bool> AbstractStep::auto_mode_{false};
std::atomic<bool> AbstractStep::auto_one_mode_{false};
std::mutex AbstractStep::auto_one_mutex_;
std::string AbstractStep::auto_one_filename_;

namespace {

const char* Text(int id) { return Localize::getString(id); }

// A name that stays inside the folder it is joined to.
bool IsBareFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

AbstractStep::AbstractStep(std::shared_ptr<Kolvan> core, tagMsgOrigin origin, std::string label,
                           std::string success_msg, std::string error_msg)
    : core_(std::move(core)), module_label_(std::move(label)),
      success_msg_(std::move(success_msg)), error_msg_(std::move(error_msg)), origin_(origin) {
    // Without a core these pointers stay null, and Run then throws before it touches any of them.
    if (core_) {
        config_ = core_->get_config();
        sec_client_ = core_->get_sec_client();
        logger_ = core_->get_logger();
    }
}

AbstractStep::~AbstractStep() = default;

void AbstractStep::Report(tagMsgLevel level, tagMsgClass cls, long code,
                          const std::string& subject, const std::string& text) const {
    if (logger_) logger_->Log(level, cls, origin_, code, subject, text);
}

void AbstractStep::Run() {
    // A cancel that came before the start is a normal return: no event, no summary, and the
    // counters keep their old values.
    if (stop_) return;
    try {
        if (!config_ || !logger_) throw RuntimeException("AbstractStep::Run: no core", 0);
        // The centre is demanded only of a step whose source path has fewer than two characters,
        // such as an empty one or "/"; a step with a real source folder may run without one.
        if (!config_->get_current_center() && src_.ToString().size() < 2)
            throw ClientException(mlError, mcModule, origin_, 9, "", Text(36));

        if (core_->DownloadConfigRequired()) {
            Report(mlInfo, mcModule, 0, "", Text(59));
            core_->DownloadConfig();
            Report(mlInfo, mcModule, 0, "", Text(60));
        }

        Report(mlInfo, mcModule, 0, "", FormatMessage127(Text(27), module_label_.c_str()));
        err_counter_ = 0;
        ok_counter_ = 0;

        if (Init()) {
            const int n = static_cast<int>(work_names_.size());
            Report(mlInfo, mcCount, n, "", FormatMessage127(Text(9), n));
            if (n == 0) {
                // An empty queue skips PreHandle and the loop but still reaches Cleanup, as do a
                // false PreHandle and a cancel. Only a false Init or an exception bypasses it.
                Report(mlWarning, mcModule, 4, "", Text(31));
            } else if (!PreHandle()) {
                STEP_DEBUG << "[AbstractStep::Run][PreHandle failed]";
            } else {
                while (!work_names_.empty()) {
                    // The flag is tested before each file, so a file already begun is finished;
                    // the names left in the queue are dropped by DeInit.
                    if (stop_) {
                        Report(mlWarning, mcModule, 5, "", Text(32));
                        break;
                    }
                    // Taken out of the queue first; the document goes with the
                    // work object when this file is done.
                    const std::shared_ptr<StepWorkObject> work = MakeWorkObject(work_names_.front());
                    // MakeWorkObject was given a reference to the front element, so the name may
                    // be removed only after that call has returned.
                    work_names_.pop_front();
                    HandleOne(work);
                }
            }
            Cleanup();
        }
        // Formatted after Cleanup, so that counts changed there are included, and before the
        // virtual DeInit can alter the step's state.
        const std::string summary =
            FormatMessage127(Text(28), module_label_.c_str(), ok_counter_, err_counter_);
        // Reached when Init returned false as well. After an exception it is not called, which is
        // why each handler below empties the queue and closes the kept folders itself.
        DeInit();
        Report(mlInfo, mcModule, 1, "", summary);
    } catch (const ClientException& e) {
        work_names_.clear();
        folders_.clear();
        // Reported as it was thrown, its origin included.
        if (logger_) logger_->Log(e.level, e.cls, e.origin, e.code, e.subject, e.text);
        // The cause has already been logged as an event, so the caller learns only that the run
        // failed.
        throw RuntimeException("AbstractStep::Run failed", 0);
    } catch (const ConfigLoadException& e) {
        work_names_.clear();
        folders_.clear();
        // The technical detail goes out at debug level and the message-table text as the error;
        // both carry code 27.
        Report(mlDebug, mcModule, 27, "", e.DisplayText());
        Report(mlError, mcModule, 27, "", Text(58));
        throw RuntimeException("AbstractStep::Run failed", e, 0);
    } catch (...) {
        // Any other failure, the missing core included, ends here without an event of its own.
        work_names_.clear();
        folders_.clear();
        throw RuntimeException("AbstractStep::Run failed", 0);
    }
}

void AbstractStep::HandleOne(const std::shared_ptr<StepWorkObject>& work) {
    bool matched = false;
    try {
        // False means the file was read but not matched, and it then goes to the error folder. A
        // common::Exception fails this file alone; an exception of another type leaves through Run
        // and ends the whole run.
        matched = work->ReadIn();
    } catch (const common::Exception& e) {
        // The file vanished, became unreadable or was replaced by something
        // that is no file since it was listed: it fails alone, the others are
        // handled.
        const std::string path = work->get_src_file_path().ToString();
        if (work->NotARegularFile()) {
            KV_UWARN("abstract_step") << "[AbstractStep::Run][" << path
                                      << "][not a regular file: left where it is]";
        } else {
            KV_UERROR("abstract_step") << "[AbstractStep::Run][" << path
                                       << "][cannot be read: " << e.DisplayText() << "]";
            // The exception's own code wins. If it is 0, access() probes the path: a file that has
            // vanished gives ENOENT, while a readable one gives 0 and so no system event.
            const int error = e.Code() != 0 ? e.Code() : ::access(path.c_str(), R_OK) == 0 ? 0 : errno;
            if (error != 0) Report(mlError, mcSystem, error, path, SysErrText(error));
        }
        // Sent for both kinds of failure above, so a skipped non-file also counts as an error in
        // the summary.
        Report(mlWarning, mcModule, 3, work->get_file_name(), error_msg_);
        increment_err_counter();
        return;
    }
    if (matched) {
        Handle(work);
    } else {
        work->MoveToErr();
        Report(mlWarning, mcModule, 26, work->get_file_name(), Text(57));
    }
}

StepFolder AbstractStep::OpenFolder(const ClientConfig* config, const Path& folder, bool create, bool record) {
    StepFolder opened;
    const std::string path = Path(folder).MakeDirectory().ToString();
    std::string base;
    if (config) {
        // The comparison is by text, with both sides in directory form. A subfolder of the invoice
        // folder, or another spelling of the same path, does not count as the user's folder.
        opened.users = path == Path(config->get_path_invoice()).MakeDirectory().ToString() ||
                       path == Path(config->get_path_response()).MakeDirectory().ToString();
        // The base stays empty for the user's folders and without a configuration; only a
        // non-empty base makes OpenFolderBelow walk down from the work folder.
        if (!opened.users) base = Path(config->get_path_work()).MakeDirectory().ToString();
    }
    opened.fd = common::durable::OpenFolderBelow(path, base, create, kPrivateFolderMode, opened.error);
    // Only a refused link is recorded here. Every other failure is left to the caller, through the
    // error field.
    if (!opened.fd && record && common::durable::IsRefusedFolder(opened.error))
        KV_UERROR("abstract_step") << "[AbstractStep][" << FolderText(folder)
                                   << "][a symbolic link where a folder of the work folder belongs: refused]";
    return opened;
}

RunFolder AbstractStep::UseFolder(const Path& folder, bool create) {
    // A folder's path (no file name) is its own folder form.
    std::string key = folder.GetFileName().empty() ? folder.ToString() : Path(folder).MakeDirectory().ToString();
    auto found = folders_.find(key);
    if (found == folders_.end()) {
        StepFolder opened = OpenFolder(config_.get(), folder, create);
        if (!opened.fd) return RunFolder{-1, opened.users, opened.error};
        // The map takes over the descriptor. Its nodes do not move when others are added, and the
        // lent number stays open until the entry is erased, so borrowers must not close it.
        found = folders_.emplace(std::move(key), std::move(opened)).first;
    }
    return RunFolder{found->second.fd.get(), found->second.users, 0};
}

void AbstractStep::ForgetFolder(const Path& folder) {
    // The key must be built exactly as in UseFolder, or the entry is not found and stays. Erasing
    // closes the descriptor, so a RunFolder lent earlier for this folder must no longer be used.
    folders_.erase(folder.GetFileName().empty() ? folder.ToString() : Path(folder).MakeDirectory().ToString());
}

std::string AbstractStep::FolderText(const Path& folder) {
    std::string text = Path(folder).MakeDirectory().ToString();
    // "/work/err/" becomes "/work/err", while the root "/" keeps its only character.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

void AbstractStep::RefuseLinkedFolder(const Path& folder) {
    // Opened just as a check and closed again on return. With create off a missing folder is not
    // made, and its error passes without an exception.
    const StepFolder opened = OpenFolder(config_.get(), folder, false);
    if (opened.fd || !common::durable::IsRefusedFolder(opened.error)) return;
    throw ClientException(mlError, mcSystem, origin_, opened.error, FolderText(folder),
                          SysErrText(opened.error));
}

// The derived class must have set src_ and dst_ before this runs. A work path of fewer than three
// characters is refused: "/" and "/a" fail, "/ab" passes.
bool AbstractStep::Init() {
    STEP_DEBUG << "AbstractStep::init: " << module_label_ << ": enter";
    // The work folder is checked first: no error folder is made below a work
    // folder that is not set (such as "/").
    if (config_->get_path_work().ToString().size() < 3)
        throw ClientException(mlError, mcModule, origin_, 7, "", Text(34));
    // Nothing of the run goes through a link planted where a folder of the
    // work folder belongs.
    for (const Path& folder : {src_, dst_, config_->get_path_log()}) RefuseLinkedFolder(folder);
    err_ = config_->get_path_err();
    const StepFolder err = OpenFolder(config_.get(), err_, true);
    if (!err.fd) {
        if (common::durable::IsRefusedFolder(err.error))
            throw ClientException(mlError, mcSystem, origin_, err.error, FolderText(err_), SysErrText(err.error));
        // HandleLastError receives only the path, so the error number has to travel in errno, set
        // directly before the call.
        errno = err.error;
        File::HandleLastError(err_.ToString());
    }
    // False comes only from one-file mode. An empty or unopened source folder still returns true,
    // and Run then reports the empty queue.
    if (!CollectWorkObjects()) return false;
    STEP_DEBUG << "[AbstractStep::Init][step]";
    return true;
}

namespace {

// True for a regular file of the folder (the listing's type, when it names
// one; else the file's status): in the user's own folder a link to one counts
// (the user's choice), in the work folder's folders a link is not followed. What is no regular file (a named pipe, a device, a folder, a link
// where links are not followed) is left where it is with a WARN record.
bool IsRegularEntry(const StepFolder& folder, const std::string& name, unsigned char type, const Path& where) {
    // The folder's listing tells a regular file (never a link) by itself.
    if (type == DT_REG) return true;
    struct stat st {};
    // The name is resolved against the open descriptor, not the path, so the check concerns the
    // very folder that was listed. An entry that has vanished meanwhile gives false without a
    // record.
    if (::fstatat(folder.fd.get(), name.c_str(), &st, folder.users ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISREG(st.st_mode)) return true;
    Path path(where);
    path.SetFileName(name);
    KV_UWARN("abstract_step") << "[AbstractStep::Init][" << path.ToString()
                              << "][not a regular file: left where it is]";
    return false;
}

// Only the text after the last dot counts, in any case: "a.b.XML" and ".xml" match, "xml" without
// a dot does not.
bool HasXmlExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of a UTF-8 name can be.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "xml";
}

}  // namespace

bool AbstractStep::CollectWorkObjects() {
    FileDocumentLoader unused;
    const StepFolder folder = OpenFolder(config_.get(), src_, false);
    if (auto_one_mode_) {
        const std::string name = get_auto_one_filename();
        // The name is checked before it is joined to the folder. DT_UNKNOWN forces a status call,
        // which also proves that the file exists. The extension is not tested in this mode.
        if (!IsBareFileName(name) || !folder.fd || !IsRegularEntry(folder, name, DT_UNKNOWN, src_)) {
            Report(mlError, mcModule, 28, name, "");
            return false;
        }
        PrepareAndAddWorkObject(unused, name);
        return true;
    }
    if (!folder.fd) return true;

    std::vector<common::FolderEntry> entries;
    common::ListFolder(folder.fd.get(), entries);
    // Queued in the listing's order; the entries whose type the listing does
    // not tell as a regular file are looked at once the listing is closed.
    std::vector<std::size_t> unsure;
    for (const common::FolderEntry& entry : entries) {
        if (!HasXmlExtension(entry.name)) continue;
        // The size before the push is the index the new name will get, which holds because
        // PrepareAndAddWorkObject adds exactly one entry.
        if (entry.type != DT_REG) unsure.push_back(work_names_.size());
        PrepareAndAddWorkObject(unused, entry.name);
    }
    std::vector<std::size_t> dropped;
    for (const std::size_t at : unsure)
        if (!IsRegularEntry(folder, work_names_[at], DT_UNKNOWN, src_)) dropped.push_back(at);
    // Erased from the back so that the remaining indexes stay valid: with 1 and 3 dropped,
    // removing 1 first would move the name at 3 to 2.
    for (auto at = dropped.rbegin(); at != dropped.rend(); ++at)
        work_names_.erase(work_names_.begin() + static_cast<std::ptrdiff_t>(*at));
    return true;
}

std::string AbstractStep::CheckCenterUrl(const std::shared_ptr<VelcrestClient>& client) {
    // The centre the run began with, whatever was chosen since.
    CenterInfoPtr center = core_->get_run_center();
    const std::string url = center ? center->get_url() : std::string();
    if (url.size() < 8) throw ClientException(mlError, mcModule, origin_, 9, "", Text(45));
    bool secure = false;
    try {
        // A missing security client or an exception from it counts as not secure, so the step goes
        // on only after an explicit yes.
        secure = sec_client_ && sec_client_->IsUrlSecure(url);
    } catch (...) {
        secure = false;
    }
    if (!secure) {
        KV_UERROR("abstract_step") << "[AbstractStep::CheckCenterUrl][trust center url is not secure: "
                                   << dorvel::common::StripUrlUserInfo(url) << "]";
        throw ClientException(mlError, mcModule, origin_, 9, "", Text(45));
    }
    // Reached only after both checks, so a refused URL is never set on the client.
    if (client && client->get_connection_uri() != url) client->set_connection_uri(url);
    return url;
}

// Clearing folders_ closes the descriptors UseFolder lent. An override has to call this version,
// or the queue and the open folders outlive the run.
void AbstractStep::DeInit() {
    work_names_.clear();
    folders_.clear();
}

// Returning false from an override skips all queued files but not Cleanup.
bool AbstractStep::PreHandle() { return true; }

void AbstractStep::Cleanup() {}

void AbstractStep::PrepareAndAddWorkObject(AbstractDocumentLoader&, const std::string& file_name) {
    work_names_.push_back(file_name);
}

std::shared_ptr<StepWorkObject> AbstractStep::MakeWorkObject(const std::string& file_name) {
    Path src(src_);
    src.SetFileName(file_name);
    Path dst(dst_);
    dst.SetFileName(file_name);
    // shared_from_this requires the step itself to be held by a shared_ptr; a step on the stack
    // would throw here.
    return std::make_shared<StepWorkObject>(core_, shared_from_this(), src, dst);
}

void AbstractStep::AutoOneMode(bool on, const std::string& file_name) {
    std::lock_guard<std::mutex> lock(auto_one_mutex_);
    // The flag turns on before the name is stored, but a reader that sees it must still take the
    // mutex for the name and so waits for the new one. Turning the mode off clears auto_mode_ as
    // well.
    auto_one_mode_ = on;
    auto_one_filename_ = on ? file_name : std::string();
    auto_mode_ = on;
}

std::string AbstractStep::get_auto_one_filename() {
    std::lock_guard<std::mutex> lock(auto_one_mutex_);
    return auto_one_filename_;
}

std::string FormatMessage127(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf only measures and uses up its argument list, so it works on a copy and
    // leaves args for the second pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A format error (negative) and an empty result both return an empty string; args still has to
    // be ended on this path.
    if (length <= 0) {
        va_end(args);
        return std::string();
    }
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    std::string text(buffer.data(), static_cast<size_t>(length));
    if (text.size() > 127) {
        // Never cut a character in two: back off to the start of the one the
        // 128th byte belongs to.
        size_t cut = 127;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        // With a three-byte character at offsets 126 to 128, offset 127 is a continuation byte, so
        // cut steps back to 126 and the character is dropped whole. If a character starts at 127,
        // all 127 bytes before it stay.
        text.resize(cut);
    }
    return text;
}

}  // namespace kolvan
}  // namespace dorvel
