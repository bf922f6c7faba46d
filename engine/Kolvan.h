// The engine's core object, one per process: it owns the client configuration,
// the message logger, the duplicate log, the step semaphore and, once they
// exist, the security client, the Velcrest client and the credential cache, and
// it runs the processing steps one at a time.
//
// Threads:
//  - Instance (and so the start-up) runs on the main thread, from the C
//    interface's kvNewInstance; two threads must not make the first call at once.
//  - The step operations (RunReadStep ... RunWriteStep, RunStep, RunAutoStep),
//    the configuration download (DownloadConfigRequired, DownloadConfig,
//    CheckUrls, StartSecureClient) and the fall-back to the local configuration
//    run on the worker thread of the current run; the step semaphore admits one
//    run at a time.
//  - set_sec_client, the switches' setters, set_current_trust_center and
//    StopRunningStep run on the main thread while a worker may be running.
//  - A run works with one trust centre from its first step to its last: the
//    centre current when it began (RunScope, on the run's worker thread). A
//    centre chosen on the main thread while it goes is kept, and the next run
//    begins with it.
//  - A run has its work folder to itself from its first step to its last: it
//    holds the folder's RunLock (and that of the duplicate log's folder, when
//    the work folder was changed since the start), so that no other program's
//    run goes over the same files meanwhile. A run that finds a lock held
//    does nothing but say so (message 67). Before its first step it takes the
//    duplicate log entries that other programs added to the file.
//  - Every accessor may be called on either thread: texts and shared pointers
//    are handed out as copies taken under the core's lock, the switches are
//    atomic. The lock is held only to copy a member in or out, never across a
//    call into another object, a log write or network I/O. The core's own
//    operations (the step runner, the download) take mutex_ the same way when
//    they replace current_step_, vc_client_ or credential_cache_.
//
// The core lives until the process ends; a start-up that fails keeps no core
// (the next Instance() tries again with a new one).
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Path.h"
#include "model/LogMessage.h"

namespace dorvel {
namespace kolvan {

class AbstractStep;
class CenterInfo;
class ClientConfig;
class CredentialCache;
class DuplicateLog;
class KolvanLogger;
class RunLock;
class SecurityClient;
class StepSemaphore;
class VelcrestClient;

class Kolvan : public std::enable_shared_from_this<Kolvan> {
public:
    // The one core of the process, created and started on the first call. A
    // failed start-up throws ApplicationException "Kolvan init failed" (the
    // cause nested) and keeps no core: the next call tries again.
    static std::shared_ptr<Kolvan> Instance();

    virtual ~Kolvan();
    Kolvan(const Kolvan&) = delete;
    Kolvan& operator=(const Kolvan&) = delete;

    void set_sec_client(std::shared_ptr<SecurityClient> client);
    void set_lang(const std::string& lang);

    std::shared_ptr<ClientConfig> get_config() const;
    std::shared_ptr<KolvanLogger> get_logger() const;
    std::shared_ptr<DuplicateLog> get_duplicate_log() const;
    std::shared_ptr<SecurityClient> get_sec_client() const;
    std::shared_ptr<VelcrestClient> get_vc_client() const;
    std::shared_ptr<CredentialCache> get_credential_cache() const;
    // Replaced by a successful configuration download (worker thread).
    void set_vc_client(std::shared_ptr<VelcrestClient> client);
    void set_credential_cache(std::shared_ptr<CredentialCache> cache);
    std::shared_ptr<StepSemaphore> get_step_semaphore() const;
    std::string get_lib_version() const;
    std::string get_machine_id() const;
    void set_session(const std::string& session);
    std::string get_session() const;
    void set_update_available(bool value);
    bool get_update_available() const;
    void set_update_message(const std::string& message);
    std::string get_update_message() const;
    void set_auto_update(bool value);
    bool get_auto_update() const;
    void set_response_messages_enabled(bool value);
    bool get_response_messages_enabled() const;
    std::string get_lang() const;
    std::shared_ptr<AbstractStep> get_current_step() const;
    void set_resource_path(const dorvel::common::Path& path);
    dorvel::common::Path get_resource_path() const;

    // Running steps (worker thread).
    void RunReadStep();
    void RunValidateStep();
    void RunTransformStep();
    void RunSendStep();
    void RunWriteStep();
    // Runs the step as the current step; no failure of its run leaves it.
    void RunStep(std::shared_ptr<AbstractStep> step);
    void RunAutoStep();
    // The cancel request (main thread): sets the stop flag and aborts a login wait.
    void StopRunningStep();

    // One run (worker thread): from its construction to its end the run's
    // steps work with the centre that was current when it began, and the run
    // holds the lock of its work folder (when it could take it). Scopes nest:
    // an inner one (a step run inside a run) keeps the outer one's centre and
    // lock. The five step operations, RunStep and RunAutoStep open one; a
    // worker that runs several steps as one run opens one around them.
    class RunScope {
    public:
        explicit RunScope(Kolvan& core);
        ~RunScope();
        RunScope(const RunScope&) = delete;
        RunScope& operator=(const RunScope&) = delete;
        // False when another program holds the lock of the work folder: the
        // run does nothing (RunStep and RunAutoStep say so, once per run).
        bool admitted() const;

    private:
        Kolvan& core_;
    };
    // The centre of the run going on, as the configuration holds it now (a
    // configuration download during the run brings a new record of the same
    // centre; without one, the record the run began with); empty when the run
    // began without a centre. While no run goes, the current centre. Any
    // thread; a copy.
    std::shared_ptr<CenterInfo> get_run_center() const;

    // Local configuration and trust-centre choice.
    std::string GetConfigTimestamp(const dorvel::common::Path& file);
    void GetLocalConfigPath(dorvel::common::Path& config_folder,
                            dorvel::common::Path& schema_folder);
    void LoadUntrustedConfig();
    void SetDefaultTrustCenter();
    // Main thread: selects the centre. While no run holds the step semaphore it
    // also points the Velcrest client at the centre; a run going on keeps its
    // own centre (get_run_center), and the choice applies from the next run.
    // False when the choice cannot be stored in the preferences: then the
    // centre current before stays current.
    bool set_current_trust_center(int id);
    // Any thread: true for a folder the engine can start with as its work
    // folder: an absolute path that is not the application-data folder (and
    // whose kolvan.log is not the diagnostic log). The start refuses any other.
    bool IsUsableWorkFolder(const dorvel::common::Path& folder) const;
    // Any thread: true for a folder the user may choose as the invoice or the
    // answer folder: an absolute path that is not the application-data folder
    // or below it, nor the work folder or one of the folders the engine keeps
    // below it (input, valid, output, err, archive, responses,
    // responses-archive, logs) or below those, also when a link leads there.
    bool IsUsableUserFolder(const dorvel::common::Path& folder) const;

    // Online configuration download (worker thread).
    bool DownloadConfigRequired() const;
    void DownloadConfig();
    void CheckUrls();
    bool StartSecureClient();
    // At the start of a run's first step (worker thread; later steps of the
    // run do nothing): when the security client was missing at its last look,
    // looks again (without starting it or waiting for it) and, when it is
    // still missing, reports so as a warning of the step's origin, before
    // anything else of the run.
    void ReportMissingSecClient(tagMsgOrigin origin);

private:
    Kolvan();
    void Init();
    // The local configuration again after a failed or cancelled download. The
    // centre current before stays current through the local configuration's
    // record of it; when the local configuration has none of its number, the
    // default centre is chosen. Afterwards the current centre is always one of
    // the local configuration's, never a record of a rejected download.
    void FallBackToLocalConfig();
    // Start-up: refuses a work folder whose kolvan.log is the diagnostic log.
    void CheckLogFilesApart();
    // Start-up: the duplicate log, a damaged or foreign file renamed aside.
    void OpenDuplicateLog();
    // A damaged, unreadable or foreign duplicate log file renamed aside (an
    // ERROR record says so, naming the operation and what follows); false
    // when it had to be left as it is.
    bool SetAsideDuplicateLog(const std::string& file, const char* operation, const char* then);
    // The start of a run (its outermost scope): the work folder's lock taken,
    // then, when the run may go, the entries other programs added to the
    // duplicate log taken. The end of a run gives the lock back.
    void BeginRun();
    void EndRun();
    // A run that may not go, once per run: message 67 (after the system error
    // when the lock file could not be opened), then the summary of the step
    // with zero counts.
    void ReportRefusedRun(int origin, const std::string& label);
    // Start-up and the fall-back: the downloaded configuration document and
    // schema of the application-data folder (each that exists) renamed aside,
    // their bytes kept under stamped names, with an ERROR record that names
    // both files and says why.
    void SetAsideStoredConfig(const std::string& why);
    // Start-up: removes what an interrupted download left in the
    // application-data folder (kolvan.xml.tmp-*, kolvan.xsd.tmp-*).
    void RemoveDownloadLeftovers();

    // Under mutex_: texts and shared pointers that both threads use.
    mutable std::mutex mutex_;
    std::shared_ptr<ClientConfig> config_;
    std::shared_ptr<KolvanLogger> logger_;
    std::shared_ptr<DuplicateLog> duplicate_log_;
    std::shared_ptr<SecurityClient> sec_client_;
    std::shared_ptr<VelcrestClient> vc_client_;
    std::shared_ptr<CredentialCache> credential_cache_;
    std::shared_ptr<StepSemaphore> step_semaphore_;
    std::string session_;
    std::atomic<bool> update_available_{false};
    std::string update_message_;
    std::atomic<bool> auto_update_{true};
    std::atomic<bool> response_messages_enabled_{false};
    std::string lang_;
    std::shared_ptr<AbstractStep> current_step_;
    // The centre the run going on began with, and how many run scopes are open.
    std::shared_ptr<CenterInfo> run_center_;
    int run_scopes_ = 0;
    // The lock of the run going on (empty when none was needed), whether it
    // could not be taken, and whether the refusal was reported.
    std::shared_ptr<RunLock> run_lock_;
    bool run_refused_ = false;
    bool run_refusal_reported_ = false;
    // The run's first step looks for a missing security client (set when the
    // outermost scope opens).
    bool sec_look_due_ = false;
    std::atomic<std::time_t> last_download_time_{0};
    dorvel::common::Path resource_path_;
    // The process's core (instance_) is kept in Kolvan.cpp, never destroyed.
};

using KolvanPtr = std::shared_ptr<Kolvan>;

// The message that tells what the security client's last look found wrong:
// 69 none found (also without a client), 70 one that does not answer; 0 when
// it answered.
int SecClientProblemMessage(const SecurityClient* sec);

// The first of the user's preferred languages that begins with "de" or "fr",
// whole (for example "fr-CH"); "de" when none does.
std::string getPreferedLanguage();

namespace testing {
// Test seam: cores constructed while a folder is set take it as their resource
// folder (the folder of kolvan.xml and kolvan.xsd) instead of asking the main
// bundle. An empty path restores the bundle lookup.
void SetResourceFolder(const dorvel::common::Path& folder);
// Test seam: forgets the process's core, so that the next Instance() creates
// and starts a new one. The old core lives on (it is never destroyed), and the
// diagnostic log stays the file the first start-up of the process opened.
void ForgetInstance();
// Test seam: called with the class name ("ReadStep", "ValidationStep",
// "TransformStep", "SendStep", "WriteStep") right before the core builds a
// step; a hook that throws stands for a step whose construction fails. Null
// removes it. Set while no run goes.
using StepBuildHook = void (*)(const char* step);
void SetStepBuildHook(StepBuildHook hook);
}  // namespace testing

}  // namespace kolvan
}  // namespace dorvel
