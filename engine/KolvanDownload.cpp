// STUB: online configuration download.
#include "engine/Kolvan.h"
#include "engine/Stub.h"

namespace dorvel {
namespace kolvan {

bool Kolvan::DownloadConfigRequired() const { KV_NOT_BUILT(); }
void Kolvan::DownloadConfig() { KV_NOT_BUILT(); }
void Kolvan::CheckUrls() { KV_NOT_BUILT(); }
bool Kolvan::StartSecureClient() { KV_NOT_BUILT(); }
void Kolvan::FallBackToLocalConfig() { KV_NOT_BUILT(); }

}  // namespace kolvan
}  // namespace dorvel
