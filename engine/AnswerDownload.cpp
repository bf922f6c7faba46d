// The send step's clean-up: the answers waiting at the Trust Center are
// fetched into W/responses and confirmed, then the version check runs and the
// session is closed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/EngineLog.h"
#include "engine/KolvanLogger.h"
#include "engine/SendStep.h"
#include "foundation/DurableFile.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Localize.h"
#include "transport/ClientIdentity.h"
#include "transport/VelcrestClient.h"

#define SEND_DEBUG KV_UDEBUG("send_step")
#define SEND_WARN KV_UWARN("send_step")
#define SEND_ERROR KV_UERROR("send_step")

namespace dorvel {
namespace kolvan {

using common::Localize;
using common::Path;

namespace {

const char* const kProduct = "kolvan";
const char* const kEdition = "tamber";

bool IsStorableId(const std::string& id) {
    if (id.empty()) return false;
    for (unsigned char c : id)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// The file name the answer's events name: the id with the extension "xml" set
// as Path::SetExtension sets it, whether or not it can name a file.
std::string AnswerName(const std::string& id) {
    Path file;
    file.SetFileName(id);
    file.SetExtension("xml");
    return file.GetFileName();
}

// The temporary names of an answer being written: names that the write step
// does not take for an answer (no extension "xml"), and that the next
// download's start removes when a crash left them.
const char kPartPrefix[] = ".kv-answer-";
const char kPartSuffix[] = ".part";

bool IsPartName(const std::string& name) {
    const size_t prefix = sizeof kPartPrefix - 1, suffix = sizeof kPartSuffix - 1;
    return name.size() > prefix + suffix && name.compare(0, prefix, kPartPrefix) == 0 &&
           name.compare(name.size() - suffix, suffix, kPartSuffix) == 0;
}

// Removes the temporary answer files that a crash left in the folder.
void RemoveLeftParts(int dirFd) {
    std::vector<common::FolderEntry> entries;
    common::ListFolder(dirFd, entries);
    for (const common::FolderEntry& entry : entries) {
        if (IsPartName(entry.name) && unlinkat(dirFd, entry.name.c_str(), 0) == 0)
            SEND_WARN << "SendStep::Cleanup: removed " << entry.name << ", an answer a crash left unfinished";
    }
}

// Stores the answer in the open folder (see StoreAnswer); where names the
// folder in the records.
bool StoreAnswerIn(int dirFd, const std::string& where, const std::string& file_name, const std::string& text,
                   std::string* stored) {
    namespace durable = common::durable;
    // The same answer again (fetched before, its confirmation lost): kept once.
    std::string name = durable::FindHolding(dirFd, durable::Numbered(file_name), text);
    if (name.empty()) {
        const std::string part = kPartPrefix + std::to_string(getpid()) + "-";
        const auto parts = [&part](int n) {
            return n < 1000 ? part + std::to_string(n) + kPartSuffix : std::string();
        };
        std::string temp;
        int err = durable::WriteNewFile(dirFd, parts, text, 0600, &temp);
        if (err == 0) {
            err = durable::MoveWithoutReplacing(dirFd, temp, dirFd, durable::Numbered(file_name), 0600, &name);
            if (err != 0) unlinkat(dirFd, temp.c_str(), 0);
        }
        if (err != 0) {
            SEND_WARN << "SendStep::Cleanup: cannot store " << where << file_name << ": " << std::strerror(err);
            return false;
        }
    }
    if (name != file_name) SEND_WARN << "SendStep::Cleanup: " << file_name << " is taken, answer stored as " << name;
    if (stored) *stored = name;
    return true;
}

}  // namespace

std::string AnswerFileName(const std::string& id) { return IsStorableId(id) ? AnswerName(id) : std::string(); }

bool StoreAnswer(const Path& folder, const std::string& file_name, const std::string& text,
                 std::string* stored) {
    const std::string dir = folder.ToString();
    int err = 0;
    const common::UniqueFd dirFd = common::durable::OpenFolderBelow(dir, "", true, kPrivateFolderMode, err);
    if (!dirFd) {
        SEND_WARN << "SendStep::Cleanup: cannot open " << dir << ": " << std::strerror(err);
        return false;
    }
    return StoreAnswerIn(dirFd.get(), dir, file_name, text, stored);
}

void SendStep::Cleanup() {
    if (AbstractStep::auto_one_mode_) return;
    // What this run added is in the file in order before the session may wait
    // for the user at the update offer.
    try {
        if (duplicate_log_) duplicate_log_->Save();
    } catch (...) {
    }
    const std::string filter = config_->get_zsr_down_filter();
    if (!filter.empty()) DownloadAnswers(filter);
    CheckVersion();
    CloseSession();
}

void SendStep::DownloadAnswers(const std::string& filter) {
    Path folder = config_->get_path_work();
    folder.PushDirectory("responses");
    // W/responses, never through a link; what a crash left unfinished there goes.
    const StepFolder responses = AbstractStep::OpenFolder(config_.get(), folder, true);
    if (responses.fd) RemoveLeftParts(responses.fd.get());
    PreHandle();
    bool begun = false;  // message 51 went out
    // An exchange that a cancel ended: said as the cancel it is.
    const auto cancelled = [&] {
        if (!AbstractStep::stop_) return false;
        SEND_WARN << "SendStep::Cleanup: the answer download was cancelled";
        Report(mlWarning, mcModule, moPDownloader, 5, std::string(), Localize::getString(32));
        if (begun) Report(mlInfo, mcModule, moPDownloader, 1, std::string(), Localize::getString(54));
        return true;
    };
    try {
        if (!vc_client_) throw common::RuntimeException("no Velcrest client", 0);
        const std::shared_ptr<std::vector<std::string>> ids =
            vc_client_->GetResponseIds(kProduct, kEdition, filter);
        if (!ids || ids->empty()) return;

        Report(mlInfo, mcModule, moPDownloader, 0, std::string(), Localize::getString(51));
        begun = true;
        Report(mlInfo, mcCount, moPDownloader, long(ids->size()), std::string(),
               FormatMessage127(Localize::getString(9), int(ids->size())));

        // Without the folder no answer can be stored: each is reported as not
        // received and stays unconfirmed at the Trust Center. A link planted in
        // its place is refused with the system error.
        if (!responses.fd) {
            SEND_WARN << "SendStep::Cleanup: cannot open " << folder.ToString() << ": "
                      << SysErrText(responses.error);
            if (common::durable::IsRefusedFolder(responses.error))
                Report(mlError, mcSystem, moPDownloader, responses.error, AbstractStep::FolderText(folder),
                       SysErrText(responses.error));
        }
        for (const std::string& id : *ids) {
            if (AbstractStep::stop_) {
                Report(mlWarning, mcModule, moPDownloader, 5, std::string(), Localize::getString(32));
                break;
            }
            const std::string file_name = AnswerFileName(id);
            // What the events call the answer: its file name (also for an id
            // that cannot name a file, which is never stored).
            const std::string subject = AnswerName(id);
            SEND_DEBUG << "SendStep::Cleanup: store responses in " << folder.ToString();
            Report(mlDebug, mcModule, moPDownloader, 0, subject, "Download for file started");

            // An id that cannot name a file of the folder is not fetched at all.
            const std::string text =
                file_name.empty() ? std::string() : vc_client_->Read(kProduct, kEdition, id, false);
            if (file_name.empty()) SEND_WARN << "SendStep::Cleanup: answer id refused: " << id;
            std::string stored;
            if (text.empty() || !responses.fd ||
                !StoreAnswerIn(responses.fd.get(), folder.ToString(), file_name, text, &stored)) {
                Report(mlWarning, mcModule, moPDownloader, 3, subject, Localize::getString(53));
                continue;
            }
            try {
                vc_client_->Read(kProduct, kEdition, id, true);
            } catch (const char* e) {
                SEND_WARN << "SendStep::Cleanup: confirmation of " << id << " answered unreadably: " << e;
            }
            Report(mlInfo, mcModule, moPDownloader, 2, stored, Localize::getString(52));
        }
        Report(mlInfo, mcModule, moPDownloader, 1, std::string(), Localize::getString(54));
    } catch (const common::RuntimeException& e) {
        SEND_ERROR << "SendStep::Cleanup: call ombrane failed: " << e.DisplayText();
        if (!cancelled()) Report(mlError, mcModule, moPDownloader, 0, std::string(), Localize::getString(53));
    } catch (...) {
        SEND_ERROR << "SendStep::Cleanup: call ombrane failed";
        if (!cancelled()) Report(mlError, mcModule, moPDownloader, 0, std::string(), Localize::getString(53));
    }
}

}  // namespace kolvan
}  // namespace dorvel
