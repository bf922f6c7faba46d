// A processing step (read, validation, transformation, send, write) and the one
// loop that runs every step: configuration freshness, collecting one work object
// per invoice file of the source folder, the count, the files one by one while
// watching the cancel request, the summary. Every event goes through the
// core's message logger.
//
// Threads: a step object serves one run and is used only on that run's worker
// thread. The process-wide flags: stop_ is set by the cancel request on the main
// thread and polled by the worker; the others are set by the starters on the
// main thread before the worker is created.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Handles.h"
#include "foundation/Path.h"
#include "model/LogMessage.h"

namespace dorvel {
namespace kolvan {

class AbstractDocumentLoader;
class ClientConfig;
class Kolvan;
class KolvanLogger;
class SecurityClient;
class StepWorkObject;
class VelcrestClient;

// A folder the engine works in, open for file operations relative to it.
struct StepFolder {
    dorvel::common::UniqueFd fd;
    // The user's invoice or answer folder: a link there (to the folder or to a
    // file in it) is the user's own choice and is followed.
    bool users = false;
    int error = 0;  // why the folder could not be opened
};

// A folder of a step's run as UseFolder lends it: the descriptor stays the
// step's (valid until the run ends or the folder is forgotten).
struct RunFolder {
    int fd = -1;
    bool users = false;
    int error = 0;  // why the folder could not be opened
    explicit operator bool() const { return fd >= 0; }
};

class AbstractStep : public std::enable_shared_from_this<AbstractStep> {
public:
    AbstractStep(std::shared_ptr<Kolvan> core, tagMsgOrigin origin, std::string label,
                 std::string success_msg, std::string error_msg);
    virtual ~AbstractStep();
    AbstractStep(const AbstractStep&) = delete;
    AbstractStep& operator=(const AbstractStep&) = delete;

    // Runs the step once; any failure leaves as RuntimeException
    // "AbstractStep::Run failed".
    void Run();

    virtual bool Init();
    virtual void DeInit();
    virtual bool PreHandle();
    virtual void Handle(std::shared_ptr<StepWorkObject> work) = 0;
    virtual void Cleanup();

    // Queues a file of the source folder; its work object is made when its
    // turn comes (so that a run holds one work object at a time, however many
    // files its folder holds).
    void PrepareAndAddWorkObject(AbstractDocumentLoader& loader, const std::string& file_name);

    std::string get_module_label() const { return module_label_; }
    std::string get_success_msg() const { return success_msg_; }
    std::string get_error_msg() const { return error_msg_; }
    tagMsgOrigin get_origin() const { return origin_; }
    void increment_ok_counter() { ++ok_counter_; }
    void increment_err_counter() { ++err_counter_; }
    int get_ok_counter() const { return ok_counter_; }
    int get_err_counter() const { return err_counter_; }
    std::shared_ptr<Kolvan> get_core() const { return core_; }
    std::shared_ptr<KolvanLogger> get_logger() const { return logger_; }
    std::shared_ptr<ClientConfig> get_config() const { return config_; }

    // Reports one event of this step through the core's message logger, with
    // the step's origin.
    void Report(tagMsgLevel level, tagMsgClass cls, long code, const std::string& subject,
                const std::string& text) const;

    // Opens a folder of the engine's work. Below the work folder (but for the
    // user's invoice and answer folders, which may lie there) the folders are
    // walked from the work folder's own descriptor without following a link,
    // and with create the missing ones are made 0700; a symbolic link where a
    // folder of the layout belongs is refused (ELOOP) with an ERROR record
    // unless record is off (anything else that is no folder fails with
    // ENOTDIR). Any other folder is opened as it is, and so is every folder
    // without a configuration. Any thread (the worker's steps and the message
    // logger call it).
    static StepFolder OpenFolder(const ClientConfig* config, const dorvel::common::Path& folder, bool create,
                                 bool record = true);
    // A folder of this run opened as OpenFolder opens it (with the step's
    // configuration) and kept open for the rest of the run, so that the files
    // of one folder do not each walk the path again. A folder that could not
    // be opened is tried again at the next call. Forget drops it (a folder
    // removed during the run is then walked, and made, anew). Worker thread.
    RunFolder UseFolder(const dorvel::common::Path& folder, bool create);
    void ForgetFolder(const dorvel::common::Path& folder);
    // The folder's path as the events name it (without its trailing '/').
    static std::string FolderText(const dorvel::common::Path& folder);

    // One-file mode on (with the file's name) or off; on also sets auto_mode_.
    static void AutoOneMode(bool on, const std::string& file_name);
    static std::string get_auto_one_filename();

    // Process-wide step flags.
    static std::atomic<bool> stop_;
    static std::atomic<bool> auto_mode_;
    static std::atomic<bool> auto_one_mode_;

protected:
    // For the steps that talk to the run's Trust Center (Kolvan::get_run_center):
    // its URL when it has at least 8 characters and the security client
    // declares it secure, otherwise ClientException (code 9, message 45).
    // Points the Velcrest client (when there is one) at that URL when it still
    // names another (a centre chosen between two runs, or the client of a
    // download that followed a choice made during the run).
    std::string CheckCenterUrl(const std::shared_ptr<VelcrestClient>& client);
    // Refuses a step whose folder (one of the work folder's layout) is a
    // symbolic link: the ERROR record, then ClientException with the
    // system-error event (ELOOP, the folder, the system's text), which ends the
    // run. What does not exist yet is no refusal (it is made when needed, never
    // through a link).
    void RefuseLinkedFolder(const dorvel::common::Path& folder);

    dorvel::common::Path src_;
    dorvel::common::Path dst_;
    dorvel::common::Path err_;
    std::shared_ptr<Kolvan> core_;
    std::shared_ptr<ClientConfig> config_;
    std::shared_ptr<SecurityClient> sec_client_;
    std::shared_ptr<KolvanLogger> logger_;
    std::string module_label_;
    std::string success_msg_;
    std::string error_msg_;
    tagMsgOrigin origin_;
    // The files of the source folder still to handle, by name.
    std::deque<std::string> work_names_;
    int err_counter_ = 0;
    int ok_counter_ = 0;

private:
    // Collects the work objects of the source folder (or the one file of
    // one-file mode); false when that file is missing.
    bool CollectWorkObjects();
    // Reads one work object and hands it to Handle, or to the error folder.
    void HandleOne(const std::shared_ptr<StepWorkObject>& work);
    // The work object of a file of the source folder.
    std::shared_ptr<StepWorkObject> MakeWorkObject(const std::string& file_name);

    // The folders UseFolder opened, by their path.
    std::map<std::string, StepFolder> folders_;

    static std::mutex auto_one_mutex_;
    static std::string auto_one_filename_;
};

using AbstractStepPtr = std::shared_ptr<AbstractStep>;

// A message-table text formatted to what a 128-byte buffer holds: at most 127
// bytes, cut at a UTF-8 character boundary.
std::string FormatMessage127(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kolvan
}  // namespace dorvel
