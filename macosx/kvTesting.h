// Test seams of the C interface. Not for the application.
#pragma once

#include <optional>

#include "transport/HinClient.h"

namespace dorvel {
namespace kolvan {
namespace testing {

// While set, starting a run's worker thread fails as if the system refused it.
void SetWorkerThreadStartFails(bool fails);

// The waits of the HIN clients that later handles create (none: the client's
// own waits). Main thread.
void SetHinClientWaits(std::optional<HinClient::Waits> waits);

}  // namespace testing
}  // namespace kolvan
}  // namespace dorvel
