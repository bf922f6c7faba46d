// The engine's configuration: the Trust Center configuration (rules, centres,
// current centre, locations, document caches) extended by the user's settings
// and the folder layout of the client.
//
// Work folder W (option workDir): W/logs (one message log per day), W/input,
// W/valid, W/output, W/responses, W/archive/<day>, W/responses-archive/<day>,
// W/err/<day>, and the duplicate log W/kolvan.log. <day> is the core's session
// (the local date of the last accepted message); while it is empty the day
// folders are left out. The application-data folder is the user's Application
// Support folder + "Dorvel/kolvan-tamber" (the diagnostic log kolvan.log, the
// downloaded kolvan.xml and kolvan.xsd, "ccache").
//
// Threads: built on the main thread by the core's start-up. The getters and
// setters are called on the main thread (settings through the C interface) and
// on a run's worker thread (the steps, the configuration download, which also
// selects the trust centre again). Every getter answers a copy taken under the
// object's lock; setters store their option after the lock is released, and
// their member takes the value only once the store has kept it. No lock is
// held while the option store or the logger is called.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <memory>
#include <mutex>
#include <string>

#include "foundation/Path.h"
#include "model/Config.h"

namespace dorvel {
namespace kolvan {

// The mode of every folder the engine creates (its data, the work folders with
// their invoices, answers and logs): the user's alone. A folder that exists
// already, such as one the user chose, keeps its own.
constexpr mode_t kPrivateFolderMode = 0700;

// The largest configuration document or schema (kolvan.xml, kolvan.xsd) that a
// download accepts and that a start loads from the application-data folder.
constexpr size_t kMaxConfigFileBytes = size_t(4) << 20;

class Kolvan;
class Options;

class ClientConfig : public Config {
public:
    // Reads the options, writes the first seven back (one synchronisation,
    // which writes the preferences file only when a value changed; when it
    // fails the start goes on with the values read), creates the folders.
    // Throws the file exceptions of folders that cannot be created.
    explicit ClientConfig(std::shared_ptr<Kolvan> core);
    ~ClientConfig() override;
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;

    // Select as Config does, then store the current centre's id
    // (save_current_center). The selection stands also when the id cannot be
    // stored (an ERROR record says so): these serve the engine's own choices.
    void set_current_center(CenterInfoPtr center) override;
    void set_current_center_by_id(int id) override;
    void set_current_center_by_label(std::string label) override;
    // The user's choice of a centre: selects as set_current_center_by_id does
    // and stores the id. When the id cannot be stored the centre current
    // before is current again and the answer is false.
    bool choose_center_by_id(int id);
    // The option downUrl / certUrl when set, else the configuration's.
    virtual std::string get_url_down() const;
    virtual std::string get_url_cert() const;
    std::string get_url_down_config() const;       // get_url_down() + "/config"
    std::string get_url_down_schema() const;       // get_url_down() + "/schemas/"
    std::string get_url_down_transformer() const;  // get_url_down() + "/transformers/"

    bool get_debug() const;
    bool get_archive() const;
    bool get_force_local_config() const;
    std::string get_sec_client_login() const;
    std::string get_zsr_down_filter() const;
    dorvel::common::Path get_path_work() const;
    dorvel::common::Path get_path_invoice() const;
    dorvel::common::Path get_path_response() const;
    dorvel::common::Path get_path_log() const;
    dorvel::common::Path get_path_input() const;
    dorvel::common::Path get_path_valid() const;
    dorvel::common::Path get_path_output() const;
    dorvel::common::Path get_path_app_data() const;
    dorvel::common::Path get_path_temp_credentials() const;
    // Day folders, computed at each call from the core's session.
    dorvel::common::Path get_path_err();
    dorvel::common::Path get_path_archive() const;
    dorvel::common::Path get_path_archive_response() const;
    // W with the file name "kolvan.log".
    dorvel::common::Path get_duplicate_log_file() const;

    // Each stores its key and saves the store at once (a value the preferences
    // file holds already costs no write); only then does the member take the
    // value, and the answer is true. When the preferences cannot keep it (a
    // full disk, a read-only file) the answer is false, an ERROR record says so,
    // and the member and the store's value stay what was stored before.
    bool set_debug(bool value);
    bool set_archive(bool value);
    bool set_sec_client_login(std::string login);
    bool set_path_work(const dorvel::common::Path& folder);
    bool set_path_invoice(const dorvel::common::Path& folder);
    bool set_path_response(const dorvel::common::Path& folder);
    bool set_zsr_down_filter(const std::string& filter);

    // Stores the current centre's id (0 without one) under trustCenterID and
    // saves; false (and the store's value as it was) when it cannot be kept.
    bool save_current_center();
    // Selects the centre of the trustCenterID read at construction.
    void SetDefaultTrustCenter();

    // The store's value, or the default when the store does not hold the key.
    std::string GetOption(const std::string& key, const std::string& def);
    bool GetOptionBool(const std::string& key, bool def);
    int GetOptionInt(const std::string& key, int def);
    // A folder; the default also for an empty stored text.
    dorvel::common::Path GetOptionPath(const std::string& key, const dorvel::common::Path& def);
    // Pass a value to the store without saving.
    void SetOption(const std::string& key, const std::string& value);
    void SetOptionBool(const std::string& key, bool value);
    void SetOptionInt(const std::string& key, int value);
    void SetOptionPath(const std::string& key, const dorvel::common::Path& value);

    std::shared_ptr<Kolvan> get_core() const;
    // Breaks the link to the core (the core and its configuration hold each
    // other); used when a start-up fails.
    void DropCore();

private:
    // The core's session: the day folders' name ("" before the first message).
    std::string Session() const;
    // Under mutex_: the work folder and the six folders derived from it.
    void ApplyPathWork(const dorvel::common::Path& folder);
    // Sets the key and saves the store; when the save fails, sets the value
    // the store held before again (so that no later save writes the refused
    // one), writes the ERROR record and answers false.
    bool Store(const char* key, const std::string& value);
    bool Store(const char* key, bool value);
    bool Store(const char* key, int value);

    std::shared_ptr<Kolvan> core_;
    mutable std::mutex mutex_;  // every member below; never held across a call out
    bool archive_ = false;
    bool debug_ = false;
    std::string zsr_down_filter_;
    std::string sec_client_login_;
    int trust_center_id_ = 0;
    dorvel::common::Path path_work_;
    dorvel::common::Path path_invoice_;
    dorvel::common::Path path_response_;
    dorvel::common::Path path_log_;
    dorvel::common::Path path_input_;
    dorvel::common::Path path_valid_;
    dorvel::common::Path path_output_;
    dorvel::common::Path path_archive_;
    dorvel::common::Path path_archive_response_;
    dorvel::common::Path path_err_;
    dorvel::common::Path path_app_data_;
    dorvel::common::Path path_temp_credentials_;
    std::string url_down_;
    std::string url_cert_;
    bool force_local_config_ = false;
    std::shared_ptr<Options> options_;
};

using ClientConfigPtr = std::shared_ptr<ClientConfig>;

}  // namespace kolvan
}  // namespace dorvel
