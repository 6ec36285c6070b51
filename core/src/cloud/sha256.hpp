// SHA-256 and HMAC-SHA256 on the processor's SHA instructions. A sync hashes
// every record of the store and derives an id for each; the instructions do
// that several times faster than the portable code. Every function here is for
// use only when fast_sha256_available() is true; callers fall back to
// libsodium otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "noverra/cloud_crypto.hpp"

namespace noverra::cloud_detail {

// True when the processor has the SHA extensions (x86 only).
bool fast_sha256_available();

// A SHA-256 state after a whole number of 64-byte blocks.
struct Sha256Midstate {
    uint32_t h[8];
    uint64_t bytes;  // hashed so far, a multiple of 64
};

Sha256Midstate sha256_initial();
// Hashes the pieces, in order, after what `mid` has taken, and finishes.
Digest sha256_finish(Sha256Midstate mid, std::initializer_list<std::string_view> pieces);

// The states of HMAC-SHA256 after its inner and its outer padded key block.
struct HmacMidstates {
    Sha256Midstate inner;
    Sha256Midstate outer;
};
// `key` of at most 64 bytes.
HmacMidstates hmac_sha256_midstates(const uint8_t* key, size_t n);
Digest hmac_sha256_finish(const HmacMidstates& states, std::initializer_list<std::string_view> pieces);

}  // namespace noverra::cloud_detail
