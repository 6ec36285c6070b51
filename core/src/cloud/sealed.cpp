// Item ids, the envelope, and sealing and opening an item's payload.

#ifndef NOVERRA_CLOUD_ON_DEMAND
#include <simdjson.h>
#endif
#include <sodium.h>

#include <pthread.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <set>

#include "cloud/json_error.hpp"
#include "cloud/internal.hpp"
#include "cloud/sha256.hpp"
#include "noverra/cloud_crypto.hpp"

namespace noverra {

namespace {

using json = nlohmann::json;

constexpr size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(NONCE_BYTES == 24 && TAG_BYTES == 16);

// Room left after a text for the fast JSON reader, which reads ahead. `noverra`
// reads without it and keeps its header out: even unused, the header's functions
// need the shared library in an unoptimised build.
#ifdef NOVERRA_CLOUD_ON_DEMAND
constexpr size_t JSON_READ_AHEAD = 64;
#else
constexpr size_t JSON_READ_AHEAD = simdjson::SIMDJSON_PADDING;
#endif

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool is_base64_symbol(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Why the decoder refused a text: the first symbol outside the alphabet, else the
// padding, else the unused bits of the last symbol.
std::string base64_fault(std::string_view text) {
    size_t symbols = text.size();
    while (symbols > 0 && text[symbols - 1] == '=') --symbols;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_base64_symbol(c)) continue;
        if (c == '=' && i >= symbols) continue;
        return "invalid symbol at offset " + std::to_string(i);
    }
    const size_t padding = text.size() - symbols;
    const bool padded = text.size() % 4 == 0 && padding <= 2 && (padding == 0 || symbols % 4 == 4 - padding);
    if (!padded) return "invalid padding";
    return "invalid last symbol at offset " + std::to_string(symbols - 1) + ": its unused bits are not zero";
}

// Counts the forks of this process as seen by its children: a child's pools
// of random bytes are copies of its parent's and must not be used.
std::atomic<uint64_t> fork_generation{0};

void forked_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Nonces are drawn from the system random source a few thousand bytes at a
// time: one system call per nonce costs about as much as the cipher. A forked
// child starts on fresh bytes, so no nonce is ever handed out twice.
void next_nonce(unsigned char* out) {
    static const bool watching = [] { return pthread_atfork(nullptr, nullptr, forked_child) == 0; }();
    struct Pool {
        unsigned char bytes[NONCE_BYTES * 170];
        size_t used = sizeof bytes;
        uint64_t generation = 0;
    };
    thread_local Pool pool;
    const uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (!watching) {
        random_bytes(out, NONCE_BYTES);
        return;
    }
    if (pool.used == sizeof pool.bytes || pool.generation != generation) {
        random_bytes(pool.bytes, sizeof pool.bytes);
        pool.used = 0;
        pool.generation = generation;
    }
    std::memcpy(out, pool.bytes + pool.used, NONCE_BYTES);
    pool.used += NONCE_BYTES;
}

// The cached derivations belong to the key given when the two are equal; compared
// without a branch on the key's bytes.
bool same_key(const SyncKey& a, const SyncKey& b) {
    static_assert(sizeof(SyncKey) % 8 == 0);
    uint64_t diff = 0;
    for (size_t i = 0; i < a.size(); i += 8) {
        uint64_t x = 0, y = 0;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        diff |= x ^ y;
    }
    return diff == 0;
}

[[noreturn]] void cipher_failed() {
    std::fputs("noverra: sealing an item failed\n", stderr);
    std::abort();
}

Result<Envelope> envelope_from(const json& v) {
    if (!v.is_object()) return Error("invalid type: " + std::string(v.type_name()) + ", expected struct Envelope");
    Envelope e;
    for (const char* name : {"kind", "key"}) {
        auto it = v.find(name);
        if (it == v.end()) return Error(std::string("missing field `") + name + "`");
        if (!it->is_string())
            return Error("invalid type: " + std::string(it->type_name()) + " for `" + name + "`, expected a string");
        (name[1] == 'i' ? e.kind : e.key) = it->get<std::string>();
    }
    if (auto it = v.find("data"); it != v.end() && !it->is_null()) e.data = *it;
    for (const char* name : {"deleted", "keep_local"}) {
        auto it = v.find(name);
        if (it == v.end()) continue;
        if (!it->is_boolean())
            return Error("invalid type: " + std::string(it->type_name()) + " for `" + name + "`, expected a boolean");
        (name[0] == 'd' ? e.deleted : e.keep_local) = it->get<bool>();
    }
    return e;
}

std::string json_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The keys derived from the last sync key used on this thread: every item of a
// sync run derives the same two, and deriving them anew would cost more than
// the rest of an item id.
struct DerivedKeys {
    SyncKey key{};
    bool ready = false;
    crypto_auth_hmacsha256_state item_id_state{};  // HMAC keyed with the item-id key
    cloud_detail::HmacMidstates item_id_midstates{};  // the same for the SHA instructions
    Digest cipher_key{};
};

const DerivedKeys& derived(const SyncKey& key) {
    thread_local DerivedKeys d;
    if (!d.ready || !same_key(d.key, key)) {
        const Digest id_key = hmac_sha256(key, ITEM_ID_LABEL);
        // Only one of the two is used, and libsodium's would load the library.
        if (cloud_detail::fast_sha256_available())
            d.item_id_midstates = cloud_detail::hmac_sha256_midstates(id_key.data(), id_key.size());
        else
            crypto_auth_hmacsha256_init(&d.item_id_state, id_key.data(), id_key.size());
        d.cipher_key = hmac_sha256(key, ENCRYPTION_LABEL);
        d.key = key;
        d.ready = true;
    }
    return d;
}

#ifndef NOVERRA_CLOUD_ON_DEMAND
json from_element(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
        case element_type::ARRAY: {
            json out = json::array();
            for (simdjson::dom::element x : simdjson::dom::array(e)) out.push_back(from_element(x));
            return out;
        }
        case element_type::OBJECT: {
            json out = json::object();
            // A repeated name keeps its last value, as the plain reader does.
            for (simdjson::dom::key_value_pair kv : simdjson::dom::object(e))
                out[std::string(kv.key)] = from_element(kv.value);
            return out;
        }
        case element_type::INT64: {
            // The plain reader keeps non-negative integers unsigned.
            const int64_t v = int64_t(e);
            return v >= 0 ? json(static_cast<uint64_t>(v)) : json(v);
        }
        case element_type::UINT64: return json(uint64_t(e));
        case element_type::DOUBLE: return json(double(e));
        case element_type::STRING: return json(std::string(std::string_view(e)));
        case element_type::BOOL: return json(bool(e));
        case element_type::NULL_VALUE: return json(nullptr);
    }
    return json(nullptr);
}

// The envelope from a document the fast reader took; none when it took it but
// the envelope is wrong, which the plain reader then words.
std::optional<Envelope> fast_envelope(simdjson::dom::element root) {
    if (root.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
    Envelope e;
    bool kind = false, key = false;
    std::vector<std::string_view> names;
    for (simdjson::dom::key_value_pair kv : simdjson::dom::object(root)) {
        if (std::find(names.begin(), names.end(), kv.key) != names.end()) return std::nullopt;
        names.push_back(kv.key);
        const auto type = kv.value.type();
        if (kv.key == "kind" || kv.key == "key") {
            if (type != simdjson::dom::element_type::STRING) return std::nullopt;
            (kv.key == "kind" ? e.kind : e.key) = std::string(std::string_view(kv.value));
            (kv.key == "kind" ? kind : key) = true;
        } else if (kv.key == "data") {
            if (type != simdjson::dom::element_type::NULL_VALUE) e.data = from_element(kv.value);
        } else if (kv.key == "deleted" || kv.key == "keep_local") {
            if (type != simdjson::dom::element_type::BOOL) return std::nullopt;
            (kv.key == "deleted" ? e.deleted : e.keep_local) = bool(kv.value);
        }
    }
    if (!kind || !key) return std::nullopt;
    return e;
}
#endif

Result<Envelope> read_envelope_plain(std::string_view text) {
    std::set<std::string> seen;
    std::string twice;
    // The plain reader keeps the last of two equal members; the envelope refuses them.
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1 && twice.empty()) {
            if (!seen.insert(parsed.get<std::string>()).second) twice = parsed.get<std::string>();
        }
        return true;
    };
    json v;
    try {
        v = json::parse(text, watch);
    } catch (const json::exception& ex) {
        return Error(cloud_detail::json_reader_error(ex));
    }
    if (!twice.empty()) return Error("duplicate field `" + twice + "`");
    return envelope_from(v);
}

// The fast reader first; anything it refuses or finds wrong goes to the plain
// reader, whose messages say where the text went wrong. `capacity` is the
// readable size from text.data(), at least SIMDJSON_PADDING beyond the text.
Result<Envelope> read_envelope_padded(std::string_view text, size_t capacity) {
#ifdef NOVERRA_CLOUD_ON_DEMAND
    // Without the shared simdjson library, which `noverra` does not load at start.
    (void)capacity;
    return read_envelope_plain(text);
#else
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (capacity >= text.size() + JSON_READ_AHEAD &&
        parser.parse(text.data(), text.size(), false).get(root) == simdjson::SUCCESS) {
        if (auto e = fast_envelope(root)) return std::move(*e);
    }
    return read_envelope_plain(text);
#endif
}

}  // namespace

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 of public bytes (the payload is ciphertext): table walks; the
// constant-time coder of libsodium costs more than a whole sealing may take.
// Twelve bits at a time: the two symbols of every 12-bit value.
std::string base64_encode(std::string_view bytes) {
    static const auto PAIRS = [] {
        std::array<std::array<char, 2>, 4096> t{};
        for (size_t v = 0; v < t.size(); ++v) t[v] = {BASE64_ALPHABET[v >> 6], BASE64_ALPHABET[v & 63]};
        return t;
    }();
    const auto* in = bytes_of(bytes);
    const size_t n = bytes.size();
    std::string out((n + 2) / 3 * 4, '=');
    char* o = out.data();
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(o, PAIRS[v >> 12].data(), 2);
        std::memcpy(o + 2, PAIRS[v & 0xfff].data(), 2);
    }
    if (i < n) {
        const uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < n ? uint32_t(in[i + 1]) << 8 : 0);
        o[0] = BASE64_ALPHABET[v >> 18];
        o[1] = BASE64_ALPHABET[(v >> 12) & 63];
        if (i + 1 < n) o[2] = BASE64_ALPHABET[(v >> 6) & 63];
    }
    return out;
}

namespace {

// base64_decode into `out`, whose storage is reused.
Status base64_decode_into(std::string_view text, std::string& out) {
    // One table per position in a group of four, each holding the symbol's
    // six bits already shifted into place; a symbol outside the alphabet sets
    // bits above the 24 a group makes.
    static const auto PLACED = [] {
        std::array<std::array<uint32_t, 256>, 4> t{};
        for (auto& table : t) table.fill(0xff000000u);
        for (uint32_t i = 0; i < 64; ++i) {
            const auto c = static_cast<unsigned char>(BASE64_ALPHABET[i]);
            for (int pos = 0; pos < 4; ++pos) t[pos][c] = i << (18 - 6 * pos);
        }
        return t;
    }();
    if (text.size() % 4 != 0) return Error(base64_fault(text));
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(text.size() / 4 * 3 - padding);
    const auto* in = bytes_of(text);
    char* o = out.data();
    const size_t symbols = text.size() - padding;
    const size_t whole = padding ? symbols - (4 - padding) : symbols;
    auto group = [&](size_t i) {
        return PLACED[0][in[i]] | PLACED[1][in[i + 1]] | PLACED[2][in[i + 2]] | PLACED[3][in[i + 3]];
    };
    size_t i = 0;
    // Two groups a step, each written as four bytes whose last the next
    // overwrites; the last group or two go byte by byte.
    for (; std::endian::native == std::endian::little && i + 12 <= whole; i += 8, o += 6) {
        const uint32_t v = group(i), w = group(i + 4);
        if ((v | w) >> 24) return Error(base64_fault(text));
        const uint32_t bv = __builtin_bswap32(v << 8), bw = __builtin_bswap32(w << 8);
        std::memcpy(o, &bv, 4);
        std::memcpy(o + 3, &bw, 4);
    }
    for (; i < whole; i += 4, o += 3) {
        const uint32_t v = group(i);
        if (v >> 24) return Error(base64_fault(text));
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
    }
    if (padding) {
        const uint32_t v = PLACED[0][in[whole]] | PLACED[1][in[whole + 1]] |
                           (padding == 1 ? PLACED[2][in[whole + 2]] : 0);
        if (v >> 24) return Error(base64_fault(text));
        // The unused low bits of the last symbol must be zero: one text per byte string.
        if ((v & (padding == 1 ? 0xffu : 0xffffu)) != 0) return Error(base64_fault(text));
        o[0] = static_cast<char>(v >> 16);
        if (padding == 1) o[1] = static_cast<char>(v >> 8);
    }
    return {};
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    std::string out;
    NV_TRY(base64_decode_into(text, out));
    return out;
}

std::string write_envelope(const Envelope& e) {
    std::string out = "{\"kind\":" + json_text(e.kind) + ",\"key\":" + json_text(e.key);
    if (e.data) out += ",\"data\":" + json_text(*e.data);
    out += ",\"deleted\":";
    out += e.deleted ? "true" : "false";
    out += ",\"keep_local\":";
    out += e.keep_local ? "true" : "false";
    out += '}';
    return out;
}

Result<Envelope> read_envelope(std::string_view text) {
    std::string padded;
    padded.reserve(text.size() + JSON_READ_AHEAD);
    padded.assign(text);
    padded.resize(text.size() + JSON_READ_AHEAD);
    return read_envelope_padded(std::string_view(padded.data(), text.size()), padded.size());
}

Digest cloud_detail::sync_item_digest(const SyncKey& key, std::string_view kind, std::string_view natural_key) {
    const DerivedKeys& d = derived(key);
    if (cloud_detail::fast_sha256_available())
        return cloud_detail::hmac_sha256_finish(d.item_id_midstates, {kind, std::string_view("\0", 1), natural_key});
    static const unsigned char separator = 0;
    Digest digest{};
    crypto_auth_hmacsha256_state st = d.item_id_state;
    crypto_auth_hmacsha256_update(&st, bytes_of(kind), kind.size());
    crypto_auth_hmacsha256_update(&st, &separator, 1);
    crypto_auth_hmacsha256_update(&st, bytes_of(natural_key), natural_key.size());
    crypto_auth_hmacsha256_final(&st, digest.data());
    return digest;
}

std::string sync_item_id(const SyncKey& key, std::string_view kind, std::string_view natural_key) {
    // The first 16 bytes in hex: the first 32 characters of the digest's hex.
    const Digest digest = cloud_detail::sync_item_digest(key, kind, natural_key);
    return cloud_detail::hex_of(digest.data(), 16);
}

std::string seal_item(const SyncKey& key, std::string_view item_id, std::string_view plaintext) {
    const Digest& cipher_key = derived(key).cipher_key;
    std::string sealed(NONCE_BYTES + plaintext.size() + TAG_BYTES, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    next_nonce(out);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out + NONCE_BYTES, &written, bytes_of(plaintext), plaintext.size(),
                                                   bytes_of(item_id), item_id.size(), nullptr, out,
                                                   cipher_key.data()) != 0 ||
        written != plaintext.size() + TAG_BYTES)
        cipher_failed();
    return base64_encode(sealed);
}

Result<Envelope> open_item(const SyncKey& key, std::string_view item_id, std::string_view payload) {
    // The buffers of this thread's last opening: a pull opens thousands of items.
    thread_local std::string sealed, plain;
    if (auto decoded = base64_decode_into(payload, sealed); !decoded)
        return std::move(decoded).error().context("payload is not base64");
    if (sealed.size() < NONCE_BYTES + TAG_BYTES) return Error("payload too short");

    const Digest& cipher_key = derived(key).cipher_key;
    const auto* in = bytes_of(sealed);
    // Room after the text for the fast JSON reader, which reads ahead.
    plain.resize(sealed.size() - NONCE_BYTES - TAG_BYTES + JSON_READ_AHEAD);
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
                                                   in + NONCE_BYTES, sealed.size() - NONCE_BYTES, bytes_of(item_id),
                                                   item_id.size(), in, cipher_key.data()) != 0)
        return Error("cannot decrypt item (another key?)");

    NV_TRY_ASSIGN(Envelope envelope, read_envelope_padded(std::string_view(plain.data(), plain_len), plain.size()));
    if (sync_item_id(key, envelope.kind, envelope.key) != item_id) return Error("item id does not match its content");
    return envelope;
}

}  // namespace noverra
