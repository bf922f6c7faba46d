/*
 * Runs each input file through an ordered row of checks and moves it on only when none objects.
 * Init picks the folders and the current client, PreHandle uses that client to fetch the minimum
 * version, and Handle reads the stored record for each file, so the three must run in that order.
 * A rejected file is reported with its own number and sent to the error side.
 */
#include "engine/ValidationStep.h"

#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/StepWorkObject.h"
#include "foundation/Exception.h"
#include "foundation/Localize.h"
#include "model/SimpleInvoice.h"
#include "transport/ClientIdentity.h"
#include "transport/VelcrestClient.h"

namespace dorvel {
namespace kolvan {

using common::Localize;

#define VALID_DEBUG KV_UDEBUG("valid_step")
#define VALID_INFO KV_UINFO("valid_step")
#define VALID_ERROR KV_UERROR("valid_step")

ValidationStep::ValidationStep(std::shared_ptr<Kolvan> core)
    : AbstractStep(std::move(core), moPChecker, Localize::getString(19), Localize::getString(29),
                   Localize::getString(30)) {
    if (core_) {
        duplicate_log_ = core_->get_duplicate_log();
        vc_client_ = core_->get_vc_client();
    }
}

ValidationStep::~ValidationStep() {
    min_version_.reset();
    vc_client_.reset();
    duplicate_log_.reset();
}

// The constructor took a client too, but the one fetched here replaces it before PreHandle asks
// its question. The secure client starts last, and only after the base class has initialised; its
// result becomes the result of Init.
bool ValidationStep::Init() {
    src_ = config_->get_path_input();
    dst_ = config_->get_path_valid();
    // A client made by this run's configuration download.
    vc_client_ = core_->get_vc_client();
    CheckCenterUrl(vc_client_);
    if (!AbstractStep::Init()) return false;
    return core_->StartSecureClient();
}

bool ValidationStep::PreHandle() {
    VALID_DEBUG << "ValidationStep::PreHandle";
    // Returns false every time, so a failing branch can report and leave in one statement. The
    // user gets the general text, while the particular reason goes to the log only.
    const auto noConnection = [this](const std::string& why) {
        Report(mlError, mcModule, 16, "", Localize::getString(16));
        VALID_ERROR << "[ValidationStep::PreHandle][Exception: " << why << "]";
        return false;
    };
    if (!vc_client_) return noConnection("no connection to the trust center");
    try {
        min_version_ = vc_client_->QueryMinVersion();
    } catch (const common::RuntimeException& e) {
        return noConnection(e.DisplayText());
    } catch (...) {
        return noConnection("Unknown");
    }
    // No record (an HTTP status other than 200, an empty body, a reply of
    // another shape) is as much a failed question as a fault.
    if (!min_version_) return noConnection("no minimum version record in the answer");
    return true;
}

namespace {

// The Trust Center's minimum version applies to the invoice and the client is
// older: both compared byte by byte as plain texts.
bool TooOld(const VersionInfo& min, const SimpleInvoice& invoice) {
    // With minDate "20240101", dateEnd "20240331", minVer "3.2" and a client "3.1", both
    // comparisons hold and the invoice is refused. Equal dates or equal versions do not refuse it,
    // and an empty text on the invoice or in the record switches the rule off.
    const std::string dateEnd = invoice.get_date_end();
    if (min.minDate.empty() || min.minVer.empty() || dateEnd.empty()) return false;
    return min.minDate.compare(dateEnd) < 0 && min.minVer.compare(GetClientVersion()) > 0;
}

}  // namespace

void ValidationStep::Handle(std::shared_ptr<StepWorkObject> work) {
    const std::string name = work->get_file_name();
    VALID_DEBUG << "ValidationStep::Handle: " << name << " : enter";

    if (!work->Validate()) {
        work->MoveToErr();
        Report(mlError, mcModule, 10, name, Localize::getString(21));
        return;
    }

    std::shared_ptr<SimpleInvoice> invoice = work->MakeSimpleInvoice();
    VALID_INFO << "ValidationStep::Handle: " << name << ": SimpleInvoice: "
               << (invoice ? invoice->ToString() : std::string("none"));

    // A missing summary passes this test and is caught by the completeness check below.
    if (invoice && min_version_ && TooOld(*min_version_, *invoice)) {
        Report(mlError, mcModule, 25, name, Localize::getString(56));
        work->MoveToErr();
        return;
    }
    // No summary at all is as incomplete as one without ID or amount.
    if (!invoice || invoice->get_id().empty() || invoice->get_amount().empty()) {
        Report(mlError, mcModule, 11, name, Localize::getString(22));
        work->MoveToErr();
        return;
    }
    // Without the log a duplicate could not be recognised, so this throws before the file is moved
    // anywhere.
    if (!duplicate_log_)
        throw common::RuntimeException("ValidationStep::Handle: no duplicate log", 0);
    if (duplicate_log_->Exists(invoice)) {
        Report(mlError, mcModule, 12, name, Localize::getString(23));
        work->MoveToErr();
        return;
    }
    work->MoveTo();
    VALID_DEBUG << "ValidationStep::Handle: " << name << " : finished";
}

}  // namespace kolvan
}  // namespace dorvel
