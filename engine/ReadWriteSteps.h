// The read step (invoice folder -> W/input) and the write step (W/responses ->
// the answer folder, with a copy in the answers archive of the day when
// archiving is on). The write step hands an answer over once: one whose exact
// bytes already stand in the answer folder (or the archive) under its name or
// a numbered name is not written again, only removed from W/responses. Worker
// thread only.
#pragma once

#include "engine/AbstractStep.h"

namespace dorvel {
namespace kolvan {

class ReadStep : public AbstractStep {
public:
    explicit ReadStep(std::shared_ptr<Kolvan> core);
    ~ReadStep() override;
    bool Init() override;
    void Handle(std::shared_ptr<StepWorkObject> work) override;
};

class WriteStep : public AbstractStep {
public:
    explicit WriteStep(std::shared_ptr<Kolvan> core);
    ~WriteStep() override;
    bool Init() override;
    void Handle(std::shared_ptr<StepWorkObject> work) override;
};

}  // namespace kolvan
}  // namespace dorvel
