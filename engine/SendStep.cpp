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
      vc_client_(core->get_vc_client()) {
    if (duplicate_log_) run_mark_ = duplicate_log_->Mark();
}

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
    // The run's start has taken what other programs added to the log.
    if (duplicate_log_) run_mark_ = duplicate_log_->Mark();

    // The centre this run began with, whatever was chosen since.
    const CenterInfoPtr center = core_->get_run_center();
    if (!center) throw Refusal(9, 36);
    // The session and the version query go to the centre's own URL: it must be
    // a host that the security client secures.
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

void SendStep::ForgetSession(const std::string& what) {
    if (!vc_client_ || !vc_client_->IsConnected()) return;
    SEND_WARN << "SendStep: the session is given up after a failed exchange (" << what << ")";
    // Pointing the client at its own centre again forgets the session.
    vc_client_->set_connection_uri(vc_client_->get_connection_uri());
}

void SendStep::StopForDuplicateLog(int error) {
    if (error == 0) error = EIO;
    const std::string file = duplicate_log_ ? duplicate_log_->get_file().ToString() : std::string();
    SEND_ERROR << "SendStep::Handle: the duplicate log " << file << " cannot take the next entry ("
               << SysErrText(error) << "); nothing more is sent in this run";
    Report(mlError, mcSystem, origin_, error, file, SysErrText(error));
    Report(mlError, mcModule, origin_, 13, std::string(), Text(64));
    // The files not handled yet stay in "output" for a later run.
    work_names_.clear();
}

void SendStep::Handle(std::shared_ptr<StepWorkObject> work) {
    const std::string name = work->get_file_name();
    SEND_DEBUG << "SendStep::Handle: " << name << " : enter";

    // The summary is made before the document leaves, so that an acceptance is
    // recorded the moment it arrives. One without ID or Amount guards nothing
    // (it would equal every other such summary).
    std::shared_ptr<SimpleInvoice> summary = Summary(*work);
    if (summary && !DuplicateLog::IsUsable(*summary)) {
        SEND_WARN << "SendStep::Handle: " << name << " : its summary lacks ID or Amount: "
                  << summary->ToString();
        summary.reset();
    }
    // The bytes that go: what the duplicate log entry of the delivery names.
    const std::string digest = summary ? DuplicateLog::DigestOf(work->get_doc_as_str()) : std::string();
    if (summary && duplicate_log_) {
        switch (duplicate_log_->Find(summary, run_mark_)) {
            case DuplicateLog::Held::kSince:
                // Another document of this run with the same summary went.
                SEND_WARN << "SendStep::Handle: " << name
                          << " : a document of this run with the same summary was sent; refused";
                Report(mlError, mcModule, origin_, 12, name, Text(23));
                work->MoveToErr();
                return;
            case DuplicateLog::Held::kBefore:
                if (duplicate_log_->Delivered(summary, digest, run_mark_)) {
                    // Delivered by an earlier run, which could not settle it.
                    SEND_WARN << "SendStep::Handle: " << name
                              << " : delivered by an earlier run (these bytes, in the duplicate log); not sent";
                    SettleDelivered(*work, name);
                    return;
                }
                // The summary of a delivered invoice, but other bytes (or an
                // entry that names none): another document of that invoice.
                SEND_WARN << "SendStep::Handle: " << name
                          << " : the duplicate log holds its summary, but not these bytes; refused";
                Report(mlError, mcModule, origin_, 12, name, Text(23));
                work->MoveToErr();
                return;
            case DuplicateLog::Held::kNo:
                break;
        }
        // Its entry must have a place before the document leaves.
        if (const int error = duplicate_log_->Reserve(*summary)) {
            StopForDuplicateLog(error);
            return;
        }
    }
    // A session given up after a failed exchange: the next document opens a
    // new one (PreHandle reports when it cannot, and nothing more is sent).
    if (vc_client_ && !vc_client_->IsConnected() && !PreHandle()) {
        work_names_.clear();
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
            ForgetSession(name);
            throw;
        } catch (const std::exception& e) {
            SEND_ERROR << "SendStep::Handle: " << name << " : send failed: " << e.what();
            ForgetSession(name);
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            return;
        } catch (const char* e) {
            // An answer of the wrong shape: whether the Trust Center took the
            // document is unknown, so it stays in "output".
            SEND_ERROR << "SendStep::Handle: " << name << " : unreadable answer: " << e;
            ForgetSession(name);
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            return;
        } catch (...) {
            SEND_ERROR << "SendStep::Handle: " << name << " : send failed";
            ForgetSession(name);
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            return;
        }

        const bool accepted = !answers.empty() && !refused;
        bool logged = true;
        if (accepted) {
            if (summary) {
                SEND_DEBUG << "SendStep::Handle: " << name << " : SimpleInvoice: " << summary->ToString();
                logged = duplicate_log_ && duplicate_log_->AddDelivered(summary, digest);
                if (!logged)
                    SEND_ERROR << "SendStep::Handle: " << name
                               << " : accepted, but its summary is not in the duplicate log file";
            } else {
                SEND_WARN << "SendStep::Handle: " << name
                          << " : accepted, but no summary could be made for the duplicate log";
            }
        }

        for (const LogMessagePtr& answer : answers) logger_->Log(answer);

        if (answers.empty()) {
            // Nothing came back (no answer, or none in it): the session is not
            // trusted for the next document.
            ForgetSession(name);
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            Report(mlWarning, mcModule, moPSender, 3, name, error_msg_);
            // Stopped meanwhile (the application ends): the day's log tells
            // which document is left without the Trust Center's answer.
            if (stop_) Report(mlWarning, mcModule, moPSender, 5, name, Text(71));
            increment_err_counter();
        } else if (refused) {
            Report(mlError, mcModule, moPSender, 17, name, Text(17));
            work->MoveToErr();
        } else {
            SettleAccepted(*work, name, config_->get_archive(), summary != nullptr);
            SEND_DEBUG << "SendStep::Handle: " << name << " : finished";
        }
        // The entry is held in memory; the file cannot take the next one.
        if (!logged) StopForDuplicateLog(duplicate_log_ ? duplicate_log_->get_error() : 0);
    } catch (const common::RuntimeException&) {
        Report(mlError, mcModule, moPSender, 17, name, Text(17));
    }
}

void SendStep::SettleAccepted(StepWorkObject& work, const std::string& name, bool archive,
                              bool guarded) {
    const Path src = work.get_src_file_path();
    const int counted = get_ok_counter();
    // From here on every failure is local: the Trust Center has the document.
    // A copy that cannot be written is said as a system error; whether the file
    // is then "not copied" depends on the rename below.
    try {
        if (archive) {
            if (work.MoveTo(false)) SEND_DEBUG << "SendStep::Handle: " << name << " : archive";
        } else {
            work.FinishAndDelete();
            SEND_DEBUG << "SendStep::Handle: " << name << " : delete";
        }
    } catch (const common::Exception& e) {
        SEND_ERROR << "SendStep::Handle: " << name << " : " << e.DisplayText();
        const int err = e.Code() ? e.Code() : EIO;
        try {
            Report(mlError, mcSystem, origin_, err, src.ToString(), SysErrText(err));
        } catch (...) {
        }
    } catch (...) {
        SEND_ERROR << "SendStep::Handle: " << name << " : archiving failed";
    }
    // An archive copy that was written has removed its source (a removal that
    // failed was reported; the duplicate log keeps the file from going again).
    if (archive && get_ok_counter() != counted) return;
    if (!common::File(src).Exists()) return;

    // The file is still in "output": a rename needs no free space.
    int err = 0;
    const Path moved = RenameInto(*config_, src, config_->get_path_archive(), err);
    if (!moved.GetFileName().empty()) {
        SEND_WARN << "SendStep::Handle: " << name << " : moved out of output to " << moved.ToString();
        // Accepted, and kept in the archive by a rename.
        Report(mlWarning, mcModule, origin_, 2, name, Text(66));
        if (get_ok_counter() == counted) increment_ok_counter();
        return;
    }
    SEND_ERROR << "SendStep::Handle: " << name << " : accepted by the Trust Center but still in "
               << src.ToString() << " (" << std::strerror(err) << "); "
               << (guarded ? "its summary in the duplicate log keeps it from being sent again"
                           : "without a summary nothing keeps the next send run from sending it again");
    Report(mlWarning, mcModule, origin_, 3, name, error_msg_);
}

void SendStep::SettleDelivered(StepWorkObject& work, const std::string& name) {
    if (!config_->get_archive()) {
        // Only the file that was read (and found to be the delivered bytes) goes.
        if (work.DeleteSource()) {
            SEND_DEBUG << "SendStep::Handle: " << name << " : delete";
            Report(mlWarning, mcModule, origin_, 12, name, Text(72));
        }
        return;
    }
    Report(mlWarning, mcModule, origin_, 12, name, Text(65));
    // The archive of the day holds these bytes already (the earlier run
    // ended between its copy and the removal of the source): no second copy.
    if (work.AlreadyIn(config_->get_path_archive())) {
        SEND_DEBUG << "SendStep::Handle: " << name << " : already in the archive";
        work.DeleteSource();
        return;
    }
    ArchiveDelivered(work, name);
}

void SendStep::ArchiveDelivered(StepWorkObject& work, const std::string& name) {
    const Path src = work.get_src_file_path();
    int err = 0;
    const Path moved = RenameInto(*config_, src, config_->get_path_archive(), err);
    if (!moved.GetFileName().empty()) {
        SEND_DEBUG << "SendStep::Handle: " << name << " : moved out of output to " << moved.ToString();
        return;
    }
    if (err == 0) err = EIO;
    SEND_ERROR << "SendStep::Handle: " << name << " : delivered by an earlier run but still in "
               << src.ToString() << " (" << std::strerror(err)
               << "); its summary in the duplicate log keeps it from being sent again";
    Report(mlError, mcSystem, origin_, err, src.ToString(), SysErrText(err));
}

void SendStep::CloseSession() {
    if (!vc_client_) return;
    std::string why;
    try {
        vc_client_->Disconnect();
        return;
    } catch (const common::Exception& e) {
        why = e.DisplayText();
    } catch (const std::exception& e) {
        why = e.what();
    } catch (const char* e) {
        why = e ? e : "";
    } catch (...) {
        why = "unknown";
    }
    try {
        SEND_ERROR << "SendStep::Cleanup: the session could not be closed: " << why;
        Report(mlError, mcModule, moPSender, 16, std::string(), Text(16));
        ForgetSession("session close");
    } catch (...) {
    }
}

}  // namespace kolvan
}  // namespace dorvel
