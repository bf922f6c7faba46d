#include "engine/AbstractStep.h"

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
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Localize.h"
#include "model/ConfigLoader.h"
#include "model/DocumentLoader.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"
#include "transport/VelcrestClient.h"

namespace dorvel {
namespace kolvan {

using common::DirectoryIterator;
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
    if (stop_) return;
    try {
        if (!config_ || !logger_) throw RuntimeException("AbstractStep::Run: no core", 0);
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
            const int n = static_cast<int>(work_objects_.size());
            Report(mlInfo, mcCount, n, "", FormatMessage127(Text(9), n));
            if (n == 0) {
                Report(mlWarning, mcModule, 4, "", Text(31));
            } else if (!PreHandle()) {
                STEP_DEBUG << "[AbstractStep::Run][PreHandle failed]";
            } else {
                while (!work_objects_.empty()) {
                    if (stop_) {
                        Report(mlWarning, mcModule, 5, "", Text(32));
                        break;
                    }
                    // Taken out of the queue first, so that the document goes
                    // with the last reference when this file is done.
                    std::shared_ptr<StepWorkObject> work = work_objects_.front();
                    work_objects_.pop_front();
                    HandleOne(work);
                }
            }
            Cleanup();
        }
        const std::string summary =
            FormatMessage127(Text(28), module_label_.c_str(), ok_counter_, err_counter_);
        DeInit();
        Report(mlInfo, mcModule, 1, "", summary);
    } catch (const ClientException& e) {
        // The work objects hold the step: drop them, or neither would go.
        work_objects_.clear();
        // Reported as it was thrown, its origin included.
        if (logger_) logger_->Log(e.level, e.cls, e.origin, e.code, e.subject, e.text);
        throw RuntimeException("AbstractStep::Run failed", 0);
    } catch (const ConfigLoadException& e) {
        work_objects_.clear();
        Report(mlDebug, mcModule, 27, "", e.DisplayText());
        Report(mlError, mcModule, 27, "", Text(58));
        throw RuntimeException("AbstractStep::Run failed", e, 0);
    } catch (...) {
        work_objects_.clear();
        throw RuntimeException("AbstractStep::Run failed", 0);
    }
}

void AbstractStep::HandleOne(const std::shared_ptr<StepWorkObject>& work) {
    bool matched = false;
    try {
        matched = work->ReadIn();
    } catch (const common::Exception& e) {
        // The file vanished or became unreadable since it was listed: it
        // fails alone, the others are handled.
        const std::string path = work->get_src_file_path().ToString();
        const int error = ::access(path.c_str(), R_OK) == 0 ? 0 : errno;
        KV_UERROR("abstract_step") << "[AbstractStep::Run][" << path
                                   << "][cannot be read: " << e.DisplayText() << "]";
        if (error != 0) Report(mlError, mcSystem, error, path, SysErrText(error));
        Report(mlWarning, mcModule, 3, work->get_src_file_path().GetFileName(), error_msg_);
        increment_err_counter();
        return;
    }
    if (matched) {
        Handle(work);
    } else {
        work->MoveToErr();
        Report(mlWarning, mcModule, 26, work->get_src_file_path().GetFileName(), Text(57));
    }
}

bool AbstractStep::Init() {
    STEP_DEBUG << "AbstractStep::init: " << module_label_ << ": enter";
    // The work folder is checked first: no error folder is made below a work
    // folder that is not set (such as "/").
    if (config_->get_path_work().ToString().size() < 3)
        throw ClientException(mlError, mcModule, origin_, 7, "", Text(34));
    err_ = config_->get_path_err();
    File(err_).CreateDirs(kPrivateFolderMode);
    if (!CollectWorkObjects()) return false;
    STEP_DEBUG << "[AbstractStep::Init][step]";
    return true;
}

bool AbstractStep::CollectWorkObjects() {
    FileDocumentLoader unused;
    if (auto_one_mode_) {
        const std::string name = get_auto_one_filename();
        Path file(src_);
        file.SetFileName(name);
        bool found = false;
        try {
            found = IsBareFileName(name) && File(file).Exists() && File(file).IsFile();
        } catch (const common::Exception&) {
            found = false;
        }
        if (!found) {
            Report(mlError, mcModule, 28, name, "");
            return false;
        }
        PrepareAndAddWorkObject(unused, name);
        return true;
    }

    DirectoryIterator it(src_);
    while (!it.GetFileName().empty()) {
        try {
            const File& entry = it.get_file();
            if (entry.IsFile() && entry.Exists()) {
                std::string extension = it.GetExtension();
                for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (extension == "xml") PrepareAndAddWorkObject(unused, it.GetFileName());
            }
        } catch (...) {
            // An entry that cannot be examined is skipped.
        }
        if (!it.Next()) break;
    }
    return true;
}

std::string AbstractStep::CheckCenterUrl(const std::shared_ptr<VelcrestClient>& client) {
    // The centre the run began with, whatever was chosen since.
    CenterInfoPtr center = core_->get_run_center();
    const std::string url = center ? center->get_url() : std::string();
    if (url.size() < 8) throw ClientException(mlError, mcModule, origin_, 9, "", Text(45));
    bool secure = false;
    try {
        secure = sec_client_ && sec_client_->IsUrlSecure(url);
    } catch (...) {
        secure = false;
    }
    if (!secure) {
        KV_UERROR("abstract_step") << "[AbstractStep::CheckCenterUrl][trust center url is not secure: "
                                   << url << "]";
        throw ClientException(mlError, mcModule, origin_, 9, "", Text(45));
    }
    if (client && client->get_connection_uri() != url) client->set_connection_uri(url);
    return url;
}

void AbstractStep::DeInit() { work_objects_.clear(); }

bool AbstractStep::PreHandle() { return true; }

void AbstractStep::Cleanup() {}

void AbstractStep::AddWorkObj(std::shared_ptr<StepWorkObject> work) {
    work_objects_.push_back(std::move(work));
}

void AbstractStep::PrepareAndAddWorkObject(AbstractDocumentLoader&, const std::string& file_name) {
    Path src(src_);
    src.SetFileName(file_name);
    Path dst(dst_);
    dst.SetFileName(file_name);
    AddWorkObj(std::make_shared<StepWorkObject>(core_, shared_from_this(), src, dst));
}

void AbstractStep::AutoOneMode(bool on, const std::string& file_name) {
    std::lock_guard<std::mutex> lock(auto_one_mutex_);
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
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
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
        text.resize(cut);
    }
    return text;
}

}  // namespace kolvan
}  // namespace dorvel
