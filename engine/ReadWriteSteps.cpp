/*
 * Two steps that move files between folders of the client. Init reads src_ and dst_ from the
 * configuration and throws a ClientException for an unusable folder, so AbstractStep::Init runs
 * only after these checks pass. Handle then gets one work object at a time and leaves the file
 * operation to it. The read step uses the plain MoveTo, the write step the Once variants.
 */
#include "engine/ReadWriteSteps.h"

#include <unistd.h>

#include "engine/ClientConfig.h"
#include "engine/ClientException.h"
#include "engine/EngineLog.h"
#include "engine/StepWorkObject.h"
#include "foundation/File.h"
#include "foundation/Localize.h"

namespace dorvel {
namespace kolvan {

using common::Localize;
using common::Path;

namespace {

// A missing folder fails here just like one without read or write permission, so both end in the
// same refusal.
bool ReadableAndWritable(const Path& folder) {
    return ::access(folder.ToString().c_str(), R_OK | W_OK) == 0;
}

}  // namespace

// ---------------------------------------------------------------- read step

ReadStep::ReadStep(std::shared_ptr<Kolvan> core)
    : AbstractStep(std::move(core), moPReader, Localize::getString(18), Localize::getString(29),
                   Localize::getString(30)) {}

ReadStep::~ReadStep() = default;

bool ReadStep::Init() {
    src_ = config_->get_path_invoice();
    dst_ = config_->get_path_input();
    // A path text of 0 or 1 character, such as "/", is refused before the access test.
    if (src_.ToString().size() < 2)
        throw ClientException(mlError, mcModule, origin_, 6, "", Localize::getString(33));
    if (!ReadableAndWritable(src_))
        throw ClientException(mlError, mcModule, origin_, 6, "", Localize::getString(48));
    return AbstractStep::Init();
}

void ReadStep::Handle(std::shared_ptr<StepWorkObject> work) {
    const std::string name = work->get_file_name();
    KV_UDEBUG("read_step") << "ReadStep::Handle: " << name << " : enter";
    work->MoveTo();
    KV_UDEBUG("read_step") << "ReadStep::Handle: " << name << " : finished";
}

// ---------------------------------------------------------------- write step

WriteStep::WriteStep(std::shared_ptr<Kolvan> core)
    : AbstractStep(std::move(core), moPWriter, Localize::getString(26), Localize::getString(29),
                   Localize::getString(30)) {}

WriteStep::~WriteStep() = default;

bool WriteStep::Init() {
    src_ = config_->get_path_work();
    src_.PushDirectory("responses");
    dst_ = config_->get_path_response();
    // The limit is one higher than for the read step: a text of 2 characters is refused here too.
    if (dst_.ToString().size() < 3)
        throw ClientException(mlError, mcModule, origin_, 7, "", Localize::getString(34));
    if (!ReadableAndWritable(src_))
        throw ClientException(mlError, mcModule, origin_, 23, "", Localize::getString(50));
    // Handle touches the archive folder only when archiving is on, so it is checked only then.
    if (config_->get_archive()) RefuseLinkedFolder(config_->get_path_archive_response());
    return AbstractStep::Init();
}

void WriteStep::Handle(std::shared_ptr<StepWorkObject> work) {
    const std::string name = work->get_file_name();
    KV_UDEBUG("write_step") << "WriteStep::Handle: " << name << " : enter";
    // An answer whose bytes stand there already is not handed over twice.
    if (config_->get_archive()) {
        // The copy comes first because MoveToOnce takes the source away; if the copy throws, the
        // move is not reached.
        work->CopyToOnce(config_->get_path_archive_response());
        KV_UDEBUG("write_step") << "WriteStep::Handle: " << name << " : archive";
    }
    work->MoveToOnce();
    KV_UDEBUG("write_step") << "WriteStep::Handle: " << name << " : finished";
}

}  // namespace kolvan
}  // namespace dorvel
