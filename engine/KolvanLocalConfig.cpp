// STUB: local configuration and trust-centre choice.
#include "engine/Kolvan.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

std::string Kolvan::GetConfigTimestamp(const dorvel::common::Path&) { KV_NOT_BUILT(); }
void Kolvan::GetLocalConfigPath(dorvel::common::Path&, dorvel::common::Path&) { KV_NOT_BUILT(); }
void Kolvan::LoadUntrustedConfig() { KV_NOT_BUILT(); }
void Kolvan::SetDefaultTrustCenter() { KV_NOT_BUILT(); }
void Kolvan::set_current_trust_center(int) { KV_NOT_BUILT(); }

}  // namespace kolvan
}  // namespace dorvel
