// The sync key, its recovery code and key id, and the primitives the key
// derivations share.

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "cloud/internal.hpp"
#include "cloud/sha256.hpp"
#include "noverra/cloud_crypto.hpp"

namespace noverra {

namespace cloud_detail {

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("noverra: libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

std::string hex_of(const uint8_t* bytes, size_t n) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = HEX[bytes[i] >> 4];
        out[2 * i + 1] = HEX[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace cloud_detail

namespace {

constexpr char BASE32_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr size_t RECOVERY_SYMBOLS = 52;
constexpr size_t GROUP_SYMBOLS = 4;

// The base32 value a typed character stands for: -1 for a character that is
// skipped, -2 for one that has no reading at all ("9").
int symbol_value(unsigned char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return 26 + (c - '2');
    switch (c) {
        case '0': return 'O' - 'A';
        case '1': return 'I' - 'A';
        case '8': return 'B' - 'A';
        case '9': return -2;
        default: return -1;
    }
}

}  // namespace

void random_bytes(uint8_t* out, size_t n) {
    cloud_detail::ensure_sodium();
    randombytes_buf(out, n);
}

Digest hmac_sha256(const SyncKey& key, std::string_view message) {
    // With the SHA instructions a status that derives the key's item ids loads
    // no libsodium at all.
    if (cloud_detail::fast_sha256_available())
        return cloud_detail::hmac_sha256_finish(cloud_detail::hmac_sha256_midstates(key.data(), key.size()), {message});
    cloud_detail::ensure_sodium();
    Digest out{};
    crypto_auth_hmacsha256(out.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           key.data());
    return out;
}

Digest sha256(std::string_view bytes) {
    if (cloud_detail::fast_sha256_available())
        return cloud_detail::sha256_finish(cloud_detail::sha256_initial(), {bytes});
    cloud_detail::ensure_sodium();
    Digest out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}

std::string hex_lower(const Digest& digest) { return cloud_detail::hex_of(digest.data(), digest.size()); }

SyncKey new_sync_key() {
    SyncKey key{};
    random_bytes(key.data(), key.size());
    return key;
}

std::string format_sync_key(const SyncKey& key) {
    std::string symbols;
    symbols.reserve(RECOVERY_SYMBOLS);
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t byte : key) {
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            symbols += BASE32_ALPHABET[(acc >> bits) & 0x1f];
        }
        acc &= (1u << bits) - 1;
    }
    // 256 bits leave one: it heads the last symbol, four zero bits after it.
    symbols += BASE32_ALPHABET[(acc << (5 - bits)) & 0x1f];

    std::string out;
    out.reserve(RECOVERY_SYMBOLS + RECOVERY_SYMBOLS / GROUP_SYMBOLS - 1);
    for (size_t i = 0; i < symbols.size(); ++i) {
        if (i && i % GROUP_SYMBOLS == 0) out += '-';
        out += symbols[i];
    }
    return out;
}

Result<SyncKey> parse_sync_key(std::string_view text) {
    SyncKey key{};
    size_t symbols = 0;
    size_t bytes = 0;
    uint32_t acc = 0;
    int bits = 0;
    // Bytes of multi-byte UTF-8 characters are all >= 0x80 and so are skipped
    // one by one, which skips the whole character.
    for (unsigned char c : text) {
        int v = symbol_value(c);
        if (v == -2) return Error("invalid_key");
        if (v < 0) continue;
        ++symbols;
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (bytes < key.size()) key[bytes] = static_cast<uint8_t>(acc >> bits);
            ++bytes;
        }
        acc &= (1u << bits) - 1;
    }
    if (symbols != RECOVERY_SYMBOLS) return Error("invalid_key");
    return key;
}

std::string sync_key_id(const SyncKey& key) { return hex_lower(hmac_sha256(key, KEY_ID_LABEL)).substr(0, 32); }

}  // namespace noverra
