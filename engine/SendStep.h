// The send step: W/output -> the Trust Center, then the archive of the day (or
// deleted) and the duplicate log; its clean-up fetches the waiting answers into
// W/responses, checks for a newer client version (offering the update on the
// main thread) and closes the session. Worker thread only, except
// showNewVersionAlert, which runs on the main thread while the worker waits.
//
// An invoice the Trust Center accepted is never sent again: its summary is in
// the duplicate log file before anything else happens to it, with the digest
// of the bytes that went, and an accepted file that cannot be archived is
// renamed out of "output" into the archive of the day. A document whose
// summary the log already holds is not sent: when an earlier run delivered
// exactly these bytes (and could not settle the file), it is renamed into the
// archive (message 65), or deleted when archiving is off (message 72), not
// counted; any other document with that summary (other bytes, an entry that
// names none, or another document of this run that went before it) is
// refused as the validation step refuses a duplicate (message 23, the error
// folder). Before a document leaves, the duplicate log must hold
// room for its entry; when it cannot, nothing more is sent in the run. A
// session on which an exchange failed is forgotten, so that the next document
// or run opens a new one.
#pragma once

#include <cstdint>
#include <string>

#include "engine/AbstractStep.h"
#include "foundation/Path.h"
#include "platform/CoreFoundation.h"
#include "platform/Multiprocessing.h"

namespace dorvel {
namespace kolvan {

class DuplicateLog;
class SimpleInvoice;
class VelcrestClient;

class SendStep : public AbstractStep {
public:
    explicit SendStep(std::shared_ptr<Kolvan> core);
    // Saves the duplicate log (its file in order), whatever way the run ended.
    ~SendStep() override;
    bool Init() override;
    bool PreHandle() override;
    void Handle(std::shared_ptr<StepWorkObject> work) override;
    // The answer download, the version check and the session close.
    void Cleanup() override;
    // Never throws.
    void CheckVersion();
    // Closes the session; a close that fails is reported (message 16) and the
    // session forgotten. Never throws.
    void CloseSession();

private:
    // The summary of the document, or null when none can be made.
    static std::shared_ptr<SimpleInvoice> Summary(StepWorkObject& work) noexcept;
    // The accepted file leaves "output" (archive or deletion, else a rename
    // into the archive of the day). guarded: the duplicate log holds its
    // summary, so a file that stays is not sent again.
    void SettleAccepted(StepWorkObject& work, const std::string& name, bool archive, bool guarded);
    // A document an earlier run delivered, these very bytes: into the archive
    // of the day (unless it holds them already), or deleted when archiving is
    // off.
    void SettleDelivered(StepWorkObject& work, const std::string& name);
    // Renamed into the archive of the day.
    void ArchiveDelivered(StepWorkObject& work, const std::string& name);
    // The session after a failed exchange: whether the document arrived is
    // unknown, and the next exchange opens a new one.
    void ForgetSession(const std::string& what);
    // The duplicate log cannot take the next entry: the user is told, and the
    // files not yet handled stay in "output".
    void StopForDuplicateLog(int error);
    void Report(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code,
                const std::string& subject, const std::string& text);
    void DownloadAnswers(const std::string& filter);
    void InstallUpdate(const std::string& url);

    std::shared_ptr<DuplicateLog> duplicate_log_;
    std::shared_ptr<VelcrestClient> vc_client_;
    // The duplicate log's mark when the step began (after the run's start
    // took what other programs added): entries added after it are this run's.
    std::uint64_t run_mark_ = 0;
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

// The file name under which an answer is stored in W/responses: the id with the
// extension "xml" set as Path::SetExtension sets it. Empty for an id that
// cannot name a file there (empty, or holding '/' or a control character).
std::string AnswerFileName(const std::string& id);

// Stores an answer as file_name in the folder (created when missing): written
// to a temporary name in the folder, every write, fsync and the close checked,
// then renamed into place, so a failed write leaves no partial file and an
// earlier copy stays whole. An answer already waiting under that name is never
// replaced by another one (both are confirmed at the Trust Center, so the
// first would be lost): the same text again replaces it, anything else in the
// way (another answer, a folder, a link) makes the answer take the first free
// name "<base>.<n>.<extension>". stored (when given) receives the name used.
// False (with a WARN record) when it failed.
bool StoreAnswer(const dorvel::common::Path& folder, const std::string& file_name,
                 const std::string& text, std::string* stored = nullptr);

namespace testing {
// Test seam: the call that runs a function on the main thread and waits for it
// (MPRemoteCall unless replaced; null restores it). Any thread.
using MainThreadCall = void* (*)(MPRemoteProcedure procedure, void* parameter, MPRemoteContext context);
void SetMainThreadCall(MainThreadCall call) noexcept;
}  // namespace testing

}  // namespace kolvan
}  // namespace dorvel
