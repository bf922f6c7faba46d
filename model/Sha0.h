// SHA-0, the first version of the Secure Hash Algorithm (FIPS 180, 1993). It
// differs from SHA-1 only in its message schedule, which lacks the one-bit
// rotation. Needed for the patient code; OpenSSL no longer provides it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace dorvel {
namespace kolvan {

using Sha0Digest = std::array<uint8_t, 20>;

// The 20-byte digest of length bytes at data.
Sha0Digest Sha0(const void* data, size_t length);

}  // namespace kolvan
}  // namespace dorvel
