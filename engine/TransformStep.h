// The transformation step: W/valid -> W/output through the rule's stylesheets
// (pseudonyms, and encryption for the recipients of the run's Trust Center,
// the centre current when the run began).
// Worker thread only.
#pragma once

#include "engine/AbstractStep.h"

namespace dorvel {
namespace kolvan {

class TransformStep : public AbstractStep {
public:
    explicit TransformStep(std::shared_ptr<Kolvan> core);
    ~TransformStep() override;
    bool Init() override;
    void Handle(std::shared_ptr<StepWorkObject> work) override;

private:
    // This client's stamps, the same for every document: asked once per run.
    std::string lib_version_;
    std::string machine_id_;
};

}  // namespace kolvan
}  // namespace dorvel
