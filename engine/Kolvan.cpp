// STUB: core object accessors and start-up.
#include "engine/Kolvan.h"

#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

std::shared_ptr<Kolvan> Kolvan::instance_;

Kolvan::Kolvan() {}
Kolvan::~Kolvan() {}
std::shared_ptr<Kolvan> Kolvan::Instance() { KV_NOT_BUILT(); }
void Kolvan::Init() { KV_NOT_BUILT(); }
void Kolvan::set_sec_client(std::shared_ptr<SecurityClient> client) {
    std::lock_guard<std::mutex> lock(mutex_);
    sec_client_ = std::move(client);
}
void Kolvan::set_lang(const std::string& lang) { lang_ = lang; }
std::shared_ptr<ClientConfig> Kolvan::get_config() const { return config_; }
std::shared_ptr<KolvanLogger> Kolvan::get_logger() const { return logger_; }
std::shared_ptr<DuplicateLog> Kolvan::get_duplicate_log() const { return duplicate_log_; }
std::shared_ptr<SecurityClient> Kolvan::get_sec_client() const { return sec_client_; }
std::shared_ptr<VelcrestClient> Kolvan::get_vc_client() const { return vc_client_; }
std::shared_ptr<CredentialCache> Kolvan::get_credential_cache() const { return credential_cache_; }
std::shared_ptr<StepSemaphore> Kolvan::get_step_semaphore() const { return step_semaphore_; }
std::string Kolvan::get_lib_version() const { return ""; }
std::string Kolvan::get_machine_id() const { return ""; }
void Kolvan::set_session(const std::string& session) { session_ = session; }
std::string Kolvan::get_session() const { return session_; }
void Kolvan::set_update_available(bool value) { update_available_ = value; }
bool Kolvan::get_update_available() const { return update_available_; }
void Kolvan::set_update_message(const std::string& message) { update_message_ = message; }
std::string Kolvan::get_update_message() const { return update_message_; }
void Kolvan::set_auto_update(bool value) { auto_update_ = value; }
bool Kolvan::get_auto_update() const { return auto_update_; }
void Kolvan::set_response_messages_enabled(bool value) { response_messages_enabled_ = value; }
bool Kolvan::get_response_messages_enabled() const { return response_messages_enabled_; }
std::string Kolvan::get_lang() const { return lang_; }
std::shared_ptr<AbstractStep> Kolvan::get_current_step() const { return current_step_; }
void Kolvan::set_resource_path(const dorvel::common::Path& path) { resource_path_ = path; }
dorvel::common::Path Kolvan::get_resource_path() const { return resource_path_; }

std::string getPreferedLanguage() { return "de"; }

}  // namespace kolvan
}  // namespace dorvel
