#include "engine/SendStep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/ClientConfig.h"
#include "engine/ClientException.h"
#include "engine/DuplicateLog.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/KolvanLogger.h"
#include "engine/StepWorkObject.h"
#include "foundation/DurableFile.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Localize.h"
#include "model/Config.h"
#include "model/SimpleInvoice.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"
#include "transport/VelcrestClient.h"

#define SEND_DEBUG KV_UDEBUG("send_step")
#define SEND_INFO KV_UINFO("send_step")
#define SEND_WARN KV_UWARN("send_step")
#define SEND_ERROR KV_UERROR("send_step")

namespace dorvel {
namespace kolvan {

using common::Localize;
using common::Path;

namespace {

const char* Text(int id) { return Localize::getString(id); }

ClientException Refusal(long code, int message) {
    return ClientException(mlError, mcModule, moPSender, code, std::string(), Text(message));
}

// Renames the file into the folder (created when missing, never through a
// link) under its own name or the first free "base.N.ext"; never replaces
// anything (durable::MoveWithoutReplacing). The path it got, or empty with err
// set.
Path RenameInto(const ClientConfig& config, const Path& file, const Path& folder, int& err) {
    Path from(file);
    from.SetFileName("");
    const StepFolder source = AbstractStep::OpenFolder(&config, from, false);
    const StepFolder target = AbstractStep::OpenFolder(&config, folder, true);
    err = source.fd ? target.error : source.error;
    if (!source.fd || !target.fd) return Path();
    std::string used;
    err = common::durable::MoveWithoutReplacing(source.fd.get(), file.GetFileName(), target.fd.get(),
                                                common::durable::Numbered(file.GetFileName()), 0600, &used);
    if (err != 0) return Path();
    Path moved(folder);
    moved.SetFileName(used);
    return moved;
}

}  // namespace

SendStep::SendStep(std::shared_ptr<Kolvan> core)
    : AbstractStep(core, moPSender, Text(14), Text(29), Text(30)),
      duplicate_log_(core->get_duplicate_log()),
      vc_client_(core->get_vc_client()) {}

SendStep::~SendStep() {
    // The run's additions were appended one by one; the file is rewritten in
    // order once per run.
    try {
        if (duplicate_log_ && !duplicate_log_->Save())
            SEND_ERROR << "SendStep: the duplicate log could not be saved in order";
    } catch (...) {
    }
    vc_client_.reset();
    duplicate_log_.reset();
}

void SendStep::Report(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code,
                      const std::string& subject, const std::string& text) {
    logger_->Log(level, cls, origin, code, subject, text);
}

bool SendStep::Init() {
    src_ = config_->get_path_output();
    dst_ = config_->get_path_archive();
    vc_client_ = core_->get_vc_client();

    const CenterInfoPtr center = config_->get_current_center();
    if (!center) throw Refusal(9, 36);
    // The session and the version query go to the centre's own URL: it must be
    // a host that the security client secures. A centre chosen while a run was
    // going takes effect here.
    CheckCenterUrl(vc_client_);
    if (config_->get_sec_client_login().size() < 3) throw Refusal(8, 35);

    if (!AbstractStep::Init()) return false;
    return core_->StartSecureClient();
}

bool SendStep::PreHandle() {
    try {
        if (!vc_client_) throw common::RuntimeException("no Velcrest client", 0);
        if (vc_client_->IsConnected()) return true;
        if (vc_client_->Connect("kolvan", "tamber")) return true;
        throw common::RuntimeException("connection failed", 0);
    } catch (const common::RuntimeException& e) {
        SEND_ERROR << "SendStep::PreHandle: " << e.DisplayText();
    } catch (...) {
        SEND_ERROR << "SendStep::PreHandle: create connection failed";
    }
    Report(mlError, mcModule, moPSender, 16, std::string(), Text(16));
    return false;
}

std::shared_ptr<SimpleInvoice> SendStep::Summary(StepWorkObject& work) noexcept {
    try {
        return work.MakeSimpleInvoice();
    } catch (...) {
        return nullptr;
    }
}

void SendStep::Handle(std::shared_ptr<StepWorkObject> work) {
    const std::string name = work->get_src_file_path().GetFileName();
    SEND_DEBUG << "SendStep::Handle: " << name << " : enter";

    // The summary is made before the document leaves, so that an acceptance is
    // recorded the moment it arrives.
    const std::shared_ptr<SimpleInvoice> summary = Summary(*work);
    if (summary && duplicate_log_ && duplicate_log_->Exists(summary)) {
        // Accepted by an earlier run whose file could not leave "output".
        SEND_WARN << "SendStep::Handle: " << name
                  << " : already accepted (in the duplicate log); archived without sending";
        Report(mlWarning, mcModule, origin_, 12, name, Text(23));
        SettleAccepted(*work, name, true, true);
        return;
    }

    try {
        std::vector<LogMessagePtr> answers;
        bool refused = true;
        try {
            if (vc_client_) {
                answers = vc_client_->Send2(work->get_doc_as_str());
                refused = vc_client_->HasError();
            }
        } catch (const common::RuntimeException&) {
            throw;
        } catch (const std::exception& e) {
            SEND_ERROR << "SendStep::Handle: " << name << " : send failed: " << e.what();
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            return;
        } catch (const char* e) {
            // An answer of the wrong shape: whether the Trust Center took the
            // document is unknown, so it stays in "output".
            SEND_ERROR << "SendStep::Handle: " << name << " : unreadable answer: " << e;
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            return;
        } catch (...) {
            SEND_ERROR << "SendStep::Handle: " << name << " : send failed";
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            return;
        }

        const bool accepted = !answers.empty() && !refused;
        if (accepted) {
            if (summary) {
                SEND_DEBUG << "SendStep::Handle: " << name << " : SimpleInvoice: " << summary->ToString();
                if (!duplicate_log_ || !duplicate_log_->Add(summary))
                    SEND_ERROR << "SendStep::Handle: " << name
                               << " : accepted, but its summary is not in the duplicate log file";
            } else {
                SEND_WARN << "SendStep::Handle: " << name
                          << " : accepted, but no summary could be made for the duplicate log";
            }
        }

        for (const LogMessagePtr& answer : answers) logger_->Log(answer);

        if (answers.empty()) {
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            Report(mlWarning, mcModule, moPSender, 3, name, error_msg_);
            increment_err_counter();
        } else if (refused) {
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            work->MoveToErr();
        } else {
            SettleAccepted(*work, name, config_->get_archive(), summary != nullptr);
            SEND_DEBUG << "SendStep::Handle: " << name << " : finished";
        }
    } catch (const common::RuntimeException&) {
        Report(mlError, mcModule, moPSender, 17, name, Text(17));
    }
}

void SendStep::SettleAccepted(StepWorkObject& work, const std::string& name, bool archive,
                              bool guarded) {
    const Path src = work.get_src_file_path();
    const int counted = get_ok_counter();
    // From here on every failure is local: the Trust Center has the document.
    try {
        if (archive) {
            work.MoveTo();
            SEND_DEBUG << "SendStep::Handle: " << name << " : archive";
        } else {
            work.FinishAndDelete();
            SEND_DEBUG << "SendStep::Handle: " << name << " : delete";
        }
    } catch (const common::Exception& e) {
        SEND_ERROR << "SendStep::Handle: " << name << " : " << e.DisplayText();
        const int err = e.Code() ? e.Code() : EIO;
        try {
            Report(mlError, mcSystem, origin_, err, src.ToString(), SysErrText(err));
            Report(mlWarning, mcModule, origin_, 3, name, error_msg_);
        } catch (...) {
        }
    } catch (...) {
        SEND_ERROR << "SendStep::Handle: " << name << " : archiving failed";
    }
    if (!common::File(src).Exists()) return;

    // The file is still in "output": a rename needs no free space.
    int err = 0;
    const Path moved = RenameInto(*config_, src, config_->get_path_archive(), err);
    if (!moved.GetFileName().empty()) {
        SEND_WARN << "SendStep::Handle: " << name << " : moved out of output to " << moved.ToString();
        if (get_ok_counter() == counted) increment_ok_counter();
        return;
    }
    SEND_ERROR << "SendStep::Handle: " << name << " : accepted by the Trust Center but still in "
               << src.ToString() << " (" << std::strerror(err) << "); "
               << (guarded ? "its summary in the duplicate log keeps it from being sent again"
                           : "without a summary nothing keeps the next send run from sending it again");
}

}  // namespace kolvan
}  // namespace dorvel
