// SHA-256 on the x86 SHA extensions (FIPS 180-4; the round and message
// instructions do the arithmetic, this file only feeds them).
#include "cloud/sha256.hpp"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define NOVERRA_SHA_X86 1
#endif

namespace noverra::cloud_detail {

namespace {

constexpr uint32_t INITIAL[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The 16-byte alignment is required by the aligned load in compress, which takes four constants at
// a time.
alignas(16) constexpr uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#ifdef NOVERRA_SHA_X86

// Runs the compression function over `blocks` 64-byte blocks.
__attribute__((target("sha,sse4.1,ssse3"))) void compress(uint32_t h[8], const uint8_t* data, size_t blocks) {
    // Big-endian words of the message, four to a register.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // The instructions keep the state as ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0])), 0xB1);  // CDAB
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4])), 0x1B);  // EFGH
    // Joins the low half of CDAB to the high half of EFGH, giving ABEF; the blend on the next line
    // then takes CD from `tmp` and keeps GH. It must come first, because the blend overwrites EF.
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        // Kept because each block's result is added to the state it started from.
        const __m128i abef_before = abef, cdgh_before = cdgh;
        __m128i w[4];  // the last four groups of four schedule words
        for (int g = 0; g < 16; ++g) {
            __m128i words;
            if (g < 4) {
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
            } else {
                // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
                __m128i t = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
                // Picks the W[t-7] terms across two groups: for g = 5, W[13..16].
                t = _mm_add_epi32(t, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
                words = _mm_sha256msg2_epu32(t, w[(g + 3) & 3]);
            }
            w[g & 3] = words;
            __m128i k = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(&ROUND_CONSTANTS[4 * g])));
            // Each instruction does two rounds using the low two words of `k`, and the old ABEF
            // serves as the new CDGH. So the variables swap roles here and swap back in the second
            // call, after the shuffle has brought down the upper two words.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, k);
            k = _mm_shuffle_epi32(k, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, k);
        }
        abef = _mm_add_epi32(abef, abef_before);
        cdgh = _mm_add_epi32(cdgh, cdgh_before);
    }

    // Undoes the packing, so `h` again holds the words in order a to h.
    tmp = _mm_shuffle_epi32(abef, 0x1B);   // FEBA
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);  // DCHG
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), _mm_blend_epi16(tmp, cdgh, 0xF0));  // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), _mm_alignr_epi8(cdgh, tmp, 8));    // HGFE
}

// All three features are needed, since compress is built for them and would hit an illegal
// instruction on a processor lacking one.
bool has_sha_extensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

#else

// Stands in on other processors and leaves the state untouched, so callers must ask
// fast_sha256_available before using the hash functions, as sync_item_digest does.
void compress(uint32_t*, const uint8_t*, size_t) {}
bool has_sha_extensions() { return false; }

#endif

// Writes the low `bytes` bytes of `v`, highest first: 0x0102 in four bytes becomes 00 00 01 02.
void store_big_endian(uint8_t* out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
}

}  // namespace

bool fast_sha256_available() {
    static const bool available = has_sha_extensions();
    return available;
}

Sha256Midstate sha256_initial() {
    Sha256Midstate m{};
    std::memcpy(m.h, INITIAL, sizeof m.h);
    return m;
}

// Hashes the pieces as if joined into one text, continuing from `mid`. The midstate is a copy, so
// the caller's can be used again; it must stand at a block boundary, as it carries no partial
// block.
Digest sha256_finish(Sha256Midstate mid, std::initializer_list<std::string_view> pieces) {
    uint8_t buffer[128];
    size_t fill = 0;
    for (std::string_view piece : pieces) {
        const auto* d = reinterpret_cast<const uint8_t*>(piece.data());
        size_t n = piece.size();
        // An empty piece may have no storage at all: copying from its null start is undefined.
        if (n == 0) continue;
        // Tops up a partial block first. With 10 bytes waiting, a piece of 100 gives 54 to
        // complete the block and leaves 46 in the buffer.
        if (fill > 0) {
            const size_t take = n < 64 - fill ? n : 64 - fill;
            std::memcpy(buffer + fill, d, take);
            fill += take;
            d += take;
            n -= take;
            // The piece is used up here; going on would set `fill` to 0 and lose the waiting
            // bytes.
            if (fill < 64) continue;
            compress(mid.h, buffer, 1);
            mid.bytes += 64;
            fill = 0;
        }
        if (n >= 64) {
            const size_t blocks = n / 64;
            compress(mid.h, d, blocks);
            mid.bytes += blocks * 64;
            d += blocks * 64;
            n -= blocks * 64;
        }
        std::memcpy(buffer, d, n);
        fill = n;
    }
    // Taken before the 0x80 marker raises `fill`, since padding does not count towards the length.
    const uint64_t bits = (mid.bytes + fill) * 8;
    buffer[fill++] = 0x80;
    // The marker and the 8-byte length must fit after the data: 55 waiting bytes still fit one
    // block, 56 need a second.
    const size_t padded = fill <= 56 ? 64 : 128;
    std::memset(buffer + fill, 0, padded - 8 - fill);
    store_big_endian(buffer + padded - 8, bits, 8);
    compress(mid.h, buffer, padded / 64);
    Digest out{};
    for (int i = 0; i < 8; ++i) store_big_endian(out.data() + 4 * i, mid.h[i], 4);
    return out;
}

// Absorbs the padded key block of both HMAC hashes once, so later messages skip those two
// compressions. `n` must be at most 64, as key bytes beyond that are not read.
HmacMidstates hmac_sha256_midstates(const uint8_t* key, size_t n) {
    uint8_t inner[64], outer[64];
    for (size_t i = 0; i < 64; ++i) {
        const uint8_t k = i < n ? key[i] : 0;
        inner[i] = static_cast<uint8_t>(k ^ 0x36);
        outer[i] = static_cast<uint8_t>(k ^ 0x5c);
    }
    HmacMidstates s{sha256_initial(), sha256_initial()};
    compress(s.inner.h, inner, 1);
    compress(s.outer.h, outer, 1);
    // The key block counts towards the length: a 10-byte message gives an inner length of (64 +
    // 10) * 8 = 592 bits.
    s.inner.bytes = s.outer.bytes = 64;
    return s;
}

// The inner digest becomes the message of the outer hash. `states` is left unchanged and can serve
// any number of messages under the same key.
Digest hmac_sha256_finish(const HmacMidstates& states, std::initializer_list<std::string_view> pieces) {
    const Digest inner = sha256_finish(states.inner, pieces);
    return sha256_finish(states.outer,
                         {std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size())});
}

}  // namespace noverra::cloud_detail
