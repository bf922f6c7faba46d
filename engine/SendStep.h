// The send step: W/output -> the Trust Center, then the archive of the day (or
// deleted) and the duplicate log; its clean-up fetches the waiting answers into
// W/responses, checks for a newer client version (offering the update on the
// main thread) and closes the session. Worker thread only, except
// showNewVersionAlert, which runs on the main thread while the worker waits.
#pragma once

#include <string>

#include "engine/AbstractStep.h"
#include "platform/CoreFoundation.h"

namespace dorvel {
namespace kolvan {

class DuplicateLog;
class VelcrestClient;

class SendStep : public AbstractStep {
public:
    explicit SendStep(std::shared_ptr<Kolvan> core);
    ~SendStep() override;
    bool Init() override;
    bool PreHandle() override;
    void Handle(std::shared_ptr<StepWorkObject> work) override;
    // The answer download, the version check and the session close.
    void Cleanup() override;
    // Never throws.
    void CheckVersion();

private:
    std::shared_ptr<DuplicateLog> duplicate_log_;
    std::shared_ptr<VelcrestClient> vc_client_;
};

// What the worker hands to the main thread for the update offer.
struct NewVersionAlertRecord {
    bool accepted = false;
    CFStringRef message = nullptr;
};

// Main thread: asks the user whether to upgrade now (through the presenter a
// user interface registered; none registered answers "later"). Always null.
void* showNewVersionAlert(void* record);

// The user interface's alert: title, text (shown literally), the upgrade button
// and the later button; true when the user chose to upgrade. Main thread.
using NewVersionAlertPresenter = bool (*)(const std::string& title, const std::string& text,
                                          const std::string& upgrade, const std::string& later);
// Registers the presenter (null removes it). Any thread.
void SetNewVersionAlertPresenter(NewVersionAlertPresenter presenter) noexcept;

}  // namespace kolvan
}  // namespace dorvel
