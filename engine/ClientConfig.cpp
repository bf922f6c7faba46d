// STUB: client configuration.
#include "engine/ClientConfig.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {
using dorvel::common::Path;

ClientConfig::ClientConfig(std::shared_ptr<Kolvan> core) : core_(std::move(core)) {}
ClientConfig::~ClientConfig() {}
void ClientConfig::set_current_center(CenterInfoPtr c) { Config::set_current_center(c); }
void ClientConfig::set_current_center_by_id(int id) { Config::set_current_center_by_id(id); }
void ClientConfig::set_current_center_by_label(std::string l) { Config::set_current_center_by_label(l); }
std::string ClientConfig::get_url_down() const { return Config::get_url_down(); }
std::string ClientConfig::get_url_cert() const { return Config::get_url_cert(); }
std::string ClientConfig::get_url_down_config() const { return get_url_down() + "/config"; }
std::string ClientConfig::get_url_down_schema() const { return get_url_down() + "/schemas/"; }
std::string ClientConfig::get_url_down_transformer() const { return get_url_down() + "/transformers/"; }
bool ClientConfig::get_debug() const { return debug_; }
bool ClientConfig::get_archive() const { return archive_; }
bool ClientConfig::get_force_local_config() const { return force_local_config_; }
std::string ClientConfig::get_sec_client_login() const { return sec_client_login_; }
std::string ClientConfig::get_zsr_down_filter() const { return zsr_down_filter_; }
Path ClientConfig::get_path_work() const { return path_work_; }
Path ClientConfig::get_path_invoice() const { return path_invoice_; }
Path ClientConfig::get_path_response() const { return path_response_; }
Path ClientConfig::get_path_log() const { return path_log_; }
Path ClientConfig::get_path_input() const { return path_input_; }
Path ClientConfig::get_path_valid() const { return path_valid_; }
Path ClientConfig::get_path_output() const { return path_output_; }
Path ClientConfig::get_path_app_data() const { return path_app_data_; }
Path ClientConfig::get_path_temp_credentials() const { return path_temp_credentials_; }
Path ClientConfig::get_path_err() { return path_err_; }
Path ClientConfig::get_path_archive() const { return path_archive_; }
Path ClientConfig::get_path_archive_response() const { return path_archive_response_; }
Path ClientConfig::get_duplicate_log_file() const { return path_work_; }
void ClientConfig::set_debug(bool v) { debug_ = v; }
void ClientConfig::set_archive(bool v) { archive_ = v; }
void ClientConfig::set_sec_client_login(std::string v) { sec_client_login_ = v; }
void ClientConfig::set_path_work(const Path& f) { path_work_ = f; }
void ClientConfig::set_path_invoice(const Path& f) { path_invoice_ = f; }
void ClientConfig::set_path_response(const Path& f) { path_response_ = f; }
void ClientConfig::set_zsr_down_filter(const std::string& f) { zsr_down_filter_ = f; }
void ClientConfig::save_current_center() {}
void ClientConfig::SetDefaultTrustCenter() {}
std::string ClientConfig::GetOption(const std::string&, const std::string& d) { return d; }
bool ClientConfig::GetOptionBool(const std::string&, bool d) { return d; }
int ClientConfig::GetOptionInt(const std::string&, int d) { return d; }
Path ClientConfig::GetOptionPath(const std::string&, const Path& d) { return d; }
void ClientConfig::SetOption(const std::string&, const std::string&) {}
void ClientConfig::SetOptionBool(const std::string&, bool) {}
void ClientConfig::SetOptionInt(const std::string&, int) {}
void ClientConfig::SetOptionPath(const std::string&, const Path&) {}
void ClientConfig::DropCore() { core_.reset(); }

}  // namespace kolvan
}  // namespace dorvel
