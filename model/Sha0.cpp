/*
 * Computes a SHA-0 digest in one call. Whole 64-byte blocks are compressed straight from the
 * caller's buffer; the remainder is padded in a local buffer and adds one or two blocks. Five
 * state words carry the result from block to block, so order matters.
 */
#include "model/Sha0.h"

#include <cstring>

namespace dorvel {
namespace kolvan {

namespace {

// n must be 1 to 31, as a shift by 32 is undefined.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void Compress(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32_t(block[4 * t]) << 24) | (uint32_t(block[4 * t + 1]) << 16) |
               (uint32_t(block[4 * t + 2]) << 8) | uint32_t(block[4 * t + 3]);
    // No rotation here: this is what sets SHA-0 apart from SHA-1.
    for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    // Adding to the old state chains this block to the earlier ones; sums wrap modulo 2^32.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

Sha0Digest Sha0(const void* data, size_t length) {
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const auto* bytes = static_cast<const uint8_t*>(data);

    size_t done = 0;
    for (; length - done >= 64; done += 64) Compress(state, bytes + done);

    // Padding: 0x80, zeros, the message length in bits as 64-bit big-endian.
    uint8_t tail[128] = {};
    const size_t rest = length - done;
    // Skips memcpy for an empty rest, where data may be null.
    if (rest > 0) std::memcpy(tail, bytes + done, rest);
    tail[rest] = 0x80;
    // The 0x80 byte and the 8 length bytes must fit: 55 + 1 + 8 = 64, so a rest of 56 needs a
    // second block.
    const size_t tailSize = rest < 56 ? 64 : 128;
    const uint64_t bits = uint64_t(length) * 8;
    // For 3 bytes, bits is 24 and the last byte becomes 0x18.
    for (int i = 0; i < 8; ++i) tail[tailSize - 1 - i] = uint8_t(bits >> (8 * i));
    Compress(state, tail);
    if (tailSize == 128) Compress(state, tail + 64);

    Sha0Digest digest;
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = uint8_t(state[i] >> 24);
        digest[4 * i + 1] = uint8_t(state[i] >> 16);
        digest[4 * i + 2] = uint8_t(state[i] >> 8);
        digest[4 * i + 3] = uint8_t(state[i]);
    }
    return digest;
}

}  // namespace kolvan
}  // namespace dorvel
