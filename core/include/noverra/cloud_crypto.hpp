// The cloud sync's cryptography: the sync key and its recovery code, the key id,
// item ids, and the sealed payload of an item. Every Mac of an account derives
// the same ids and keys from the same sync key, so everything here is fixed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "noverra/error.hpp"

namespace noverra {

// The three derivation labels, one per key derived from the sync key. Changing
// one orphans every item an account holds in the cloud.
inline constexpr std::string_view KEY_ID_LABEL = "noverra-cloud/v1/key-id";
inline constexpr std::string_view ITEM_ID_LABEL = "noverra-cloud/v1/item-id";
inline constexpr std::string_view ENCRYPTION_LABEL = "noverra-cloud/v1/encryption";

inline constexpr size_t SYNC_KEY_BYTES = 32;
using SyncKey = std::array<uint8_t, SYNC_KEY_BYTES>;
using Digest = std::array<uint8_t, 32>;

// ---------------------------------------------------------------------------
// Primitives

// Bytes from the system random source; a failing source aborts the program.
void random_bytes(uint8_t* out, size_t n);
Digest hmac_sha256(const SyncKey& key, std::string_view message);
Digest sha256(std::string_view bytes);
// Two lower-case hex digits per byte, high digit first.
std::string hex_lower(const Digest& digest);
// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict standard Base64: padding exactly as the encoder writes it, zero unused
// bits, nothing else in the text. The error says what is wrong and where.
Result<std::string> base64_decode(std::string_view text);

// ---------------------------------------------------------------------------
// Sync key and recovery code

// A new key of 32 random bytes.
SyncKey new_sync_key();
// The recovery code: 52 base32 symbols in 13 groups of four joined by "-".
std::string format_sync_key(const SyncKey& key);
// Reads a recovery code as a person may have typed it: anything but ASCII
// letters and digits is skipped, lower case is folded, 0/1/8 read as O/I/B.
// The only error is "invalid_key".
Result<SyncKey> parse_sync_key(std::string_view text);
// 32 lower-case hex characters naming the key without revealing it.
std::string sync_key_id(const SyncKey& key);

// ---------------------------------------------------------------------------
// Items

// The plaintext of an item.
struct Envelope {
    std::string kind;
    std::string key;                      // the natural key
    std::optional<nlohmann::json> data;   // none on deletions
    bool deleted = false;
    bool keep_local = false;
};

// Compact JSON: kind, key, data (left out when none), deleted, keep_local.
std::string write_envelope(const Envelope& envelope);
// kind and key required, data absent or null is none, the two flags default to
// false, unknown members ignored, a member given twice refused.
Result<Envelope> read_envelope(std::string_view text);

// 32 lower-case hex characters; the same for the same key, kind and natural key.
std::string sync_item_id(const SyncKey& key, std::string_view kind, std::string_view natural_key);
// Base64 of nonce, ciphertext and tag, bound to the item id; a new nonce each time.
std::string seal_item(const SyncKey& key, std::string_view item_id, std::string_view plaintext);
// The five checks of a pulled item, first failure wins: "payload is not base64"
// (with the decoder's reason), "payload too short", "cannot decrypt item
// (another key?)", the envelope reader's error, "item id does not match its content".
Result<Envelope> open_item(const SyncKey& key, std::string_view item_id, std::string_view payload);

}  // namespace noverra
