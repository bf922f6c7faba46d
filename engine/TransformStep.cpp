/*
 * Validates each document of the valid folder, runs its rule's stylesheets over it and moves the
 * result to the output folder; a document that fails either stage goes to the error folder
 * instead. Init has to succeed before Handle is used, since it sets the folders, has the
 * certificates loaded and keeps the two stamps that Handle passes to each transformation.
 */
#include "engine/TransformStep.h"

#include "engine/ClientConfig.h"
#include "engine/ClientException.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/StepWorkObject.h"
#include "foundation/Exception.h"
#include "foundation/Localize.h"
#include "model/CredentialCache.h"

namespace dorvel {
namespace kolvan {

using common::Localize;

#define TRANSFORM_DEBUG KV_UDEBUG("transform_step")

TransformStep::TransformStep(std::shared_ptr<Kolvan> core)
    : AbstractStep(std::move(core), moPAnonymizer, Localize::getString(10), Localize::getString(11),
                   Localize::getString(30)) {}

TransformStep::~TransformStep() = default;

bool TransformStep::Init() {
    src_ = config_->get_path_valid();
    dst_ = config_->get_path_output();
    if (config_->get_sec_client_login().size() < 3)
        throw ClientException(mlError, mcModule, origin_, 8, "", Localize::getString(35));
    // The centre the run began with: its recipients and the stamps of every
    // document, whatever was chosen since.
    CenterInfoPtr center = core_->get_run_center();
    // Like the login check, this comes before the secure client is started. A recipient text of
    // five characters is refused, one of six passes.
    if (!center || center->get_rcpt().size() < 6)
        throw ClientException(mlError, mcModule, origin_, 9, "", Localize::getString(44));
    if (!AbstractStep::Init()) return false;
    if (!core_->StartSecureClient()) return false;

    try {
        std::shared_ptr<CredentialCache> cache = core_->get_config()->get_credential_cache();
        if (!cache) throw common::RuntimeException("TransformStep::Init: no credential cache", 0);
        cache->Load(true, center);
    } catch (...) {
        // Whatever failed above, a missing cache included, leaves as the same code 15; the cause
        // itself is not passed on.
        Report(mlDebug, mcModule, 15, "", "can't download certificate for current trust center");
        throw ClientException(mlError, mcModule, origin_, 15, "", Localize::getString(12));
    }
    lib_version_ = core_->get_lib_version();
    machine_id_ = core_->get_machine_id();
    return true;
}

void TransformStep::Handle(std::shared_ptr<StepWorkObject> work) {
    const std::string name = work->get_file_name();
    TRANSFORM_DEBUG << "TransformStep::Handle: " << name << " : enter";
    if (!work->Validate()) {
        work->MoveToErr();
        Report(mlError, mcModule, 10, name, Localize::getString(21));
        return;
    }
    // A failed Transform leaves the text as it was, so MoveToErr writes the untransformed
    // document.
    if (!work->Transform(lib_version_, machine_id_)) {
        Report(mlError, mcModule, 15, name, Localize::getString(12));
        work->MoveToErr();
        return;
    }
    // The result needs no check: when the write fails, MoveTo reports it and leaves the source in
    // place.
    work->MoveTo();
    TRANSFORM_DEBUG << "TransformStep::Handle: " << name << " : finished";
}

}  // namespace kolvan
}  // namespace dorvel
