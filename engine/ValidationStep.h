// The validation step: W/input -> W/valid for invoices that pass their rule's
// schemas, the Trust Center's minimum version, the completeness check and the
// duplicate log. Worker thread only.
#pragma once

#include "engine/AbstractStep.h"

namespace dorvel {
namespace kolvan {

class DuplicateLog;
class VelcrestClient;
struct VersionInfo;

class ValidationStep : public AbstractStep {
public:
    explicit ValidationStep(std::shared_ptr<Kolvan> core);
    ~ValidationStep() override;
    bool Init() override;
    bool PreHandle() override;
    void Handle(std::shared_ptr<StepWorkObject> work) override;

private:
    std::shared_ptr<DuplicateLog> duplicate_log_;
    std::shared_ptr<VelcrestClient> vc_client_;
    std::shared_ptr<VersionInfo> min_version_;
};

}  // namespace kolvan
}  // namespace dorvel
