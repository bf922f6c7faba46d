// The send step's clean-up: the answers waiting at the Trust Center are
// fetched into W/responses and confirmed, then the version check runs and the
// session is closed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/DurableFile.h"
#include "engine/EngineLog.h"
#include "engine/KolvanLogger.h"
#include "engine/SendStep.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Localize.h"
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

// The n-th other name for file_name: "<base>.<n>.<extension>" (without an
// extension "<name>.<n>").
std::string NumberedName(const std::string& file_name, int n) {
    const size_t dot = file_name.rfind('.');
    if (dot == std::string::npos || dot == 0) return file_name + "." + std::to_string(n);
    return file_name.substr(0, dot) + "." + std::to_string(n) + file_name.substr(dot);
}

// True when name in the folder is a regular file (not followed through a link)
// that holds exactly text.
bool HoldsText(int dirFd, const std::string& name, const std::string& text) {
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && off_t(text.size()) == st.st_size;
    std::string held;
    if (same) {
        held.resize(text.size());
        size_t got = 0;
        while (got < held.size()) {
            const ssize_t n = read(fd, &held[got], held.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        same = got == held.size() && held == text;
    }
    close(fd);
    return same;
}

// Moves the written temporary file to file_name or, when something else is
// there, to the first free numbered name. 0 or the errno of the failing call;
// the name used in stored.
int PlaceAnswer(int dirFd, const std::string& temp, const std::string& file_name, const std::string& text,
                std::string& stored) {
    for (int n = 0; n < 10000; ++n) {
        const std::string name = n == 0 ? file_name : NumberedName(file_name, n);
        if (renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE) == 0) {
            stored = name;
            return 0;
        }
        int err = errno;
        if (err == EINVAL || err == ENOSYS) {
            // A file system without the no-replace rename: look, then rename.
            struct stat st {};
            if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                err = EEXIST;
            } else if (errno == ENOENT) {
                if (renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) return errno;
                stored = name;
                return 0;
            } else {
                return errno;
            }
        }
        if (err != EEXIST) return err;
        if (HoldsText(dirFd, name, text)) {
            // The same answer again (fetched before, its confirmation lost).
            if (renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) return errno;
            stored = name;
            return 0;
        }
    }
    return EEXIST;
}

}  // namespace

std::string AnswerFileName(const std::string& id) {
    if (!IsStorableId(id)) return std::string();
    Path file;
    file.SetFileName(id);
    file.SetExtension("xml");
    return file.GetFileName();
}

bool StoreAnswer(const Path& folder, const std::string& file_name, const std::string& text,
                 std::string* stored) {
    const std::string dir = folder.ToString();
    try {
        common::File(folder).CreateDirs(kPrivateFolderMode);
    } catch (const common::Exception& e) {
        SEND_WARN << "SendStep::Cleanup: cannot create " << dir << ": " << e.DisplayText();
        return false;
    }
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        SEND_WARN << "SendStep::Cleanup: cannot open " << dir << ": " << std::strerror(errno);
        return false;
    }
    // A temporary name that the write step does not take for an answer.
    std::string temp;
    int fd = -1;
    for (int n = 0; n < 1000 && fd < 0; ++n) {
        temp = ".kv-answer-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".part";
        fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        SEND_WARN << "SendStep::Cleanup: cannot create a file in " << dir << ": " << std::strerror(errno);
        close(dirFd);
        return false;
    }
    int err = durable::WriteAndSync(fd, text);
    if (close(fd) != 0 && err == 0) err = errno;
    std::string name;
    if (err == 0) err = PlaceAnswer(dirFd, temp, file_name, text, name);
    if (err != 0) {
        unlinkat(dirFd, temp.c_str(), 0);
        close(dirFd);
        SEND_WARN << "SendStep::Cleanup: cannot store " << dir << file_name << ": " << std::strerror(err);
        return false;
    }
    if (const int synced = durable::SyncFolder(dir); synced != 0)
        SEND_WARN << "SendStep::Cleanup: fsync of " << dir << " failed: " << std::strerror(synced);
    close(dirFd);
    if (name != file_name) SEND_WARN << "SendStep::Cleanup: " << file_name << " is taken, answer stored as " << name;
    if (stored) *stored = name;
    return true;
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
    PreHandle();
    try {
        if (!vc_client_) throw common::RuntimeException("no Velcrest client", 0);
        const std::shared_ptr<std::vector<std::string>> ids =
            vc_client_->GetResponseIds(kProduct, kEdition, filter);
        if (!ids || ids->empty()) return;

        Report(mlInfo, mcModule, moPDownloader, 0, std::string(), Localize::getString(51));
        Report(mlInfo, mcCount, moPDownloader, long(ids->size()), std::string(),
               FormatMessage127(Localize::getString(9), int(ids->size())));

        Path folder = config_->get_path_work();
        folder.PushDirectory("responses");
        for (const std::string& id : *ids) {
            if (AbstractStep::stop_) {
                Report(mlWarning, mcModule, moPDownloader, 5, std::string(), Localize::getString(32));
                break;
            }
            const std::string file_name = AnswerFileName(id);
            // What the events call the answer: its file, or the id as it came.
            const std::string subject = file_name.empty() ? id : file_name;
            SEND_DEBUG << "SendStep::Cleanup: store responses in " << folder.ToString();
            Report(mlDebug, mcModule, moPDownloader, 0, subject, "Download for file started");

            // An id that cannot name a file of the folder is not fetched at all.
            const std::string text =
                file_name.empty() ? std::string() : vc_client_->Read(kProduct, kEdition, id, false);
            if (file_name.empty()) SEND_WARN << "SendStep::Cleanup: answer id refused: " << id;
            std::string stored;
            if (text.empty() || !StoreAnswer(folder, file_name, text, &stored)) {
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
        Report(mlError, mcModule, moPDownloader, 0, std::string(), Localize::getString(53));
    } catch (...) {
        SEND_ERROR << "SendStep::Cleanup: call ombrane failed";
        Report(mlError, mcModule, moPDownloader, 0, std::string(), Localize::getString(53));
    }
}

}  // namespace kolvan
}  // namespace dorvel
