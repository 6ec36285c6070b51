// Item ids, the envelope, and sealing and opening an item's payload.

#include <sodium.h>

#include <set>

#include "cloud/json_error.hpp"
#include "cloud/sodium.hpp"
#include "noverra/cloud_crypto.hpp"

namespace noverra {

namespace {

using json = nlohmann::json;

constexpr size_t NONCE_BYTES = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t TAG_BYTES = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(NONCE_BYTES == 24 && TAG_BYTES == 16);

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

}  // namespace

std::string base64_encode(std::string_view bytes) {
    cloud_detail::ensure_sodium();
    const size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(len, '\0');
    sodium_bin2base64(out.data(), len, bytes_of(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(len - 1);  // the terminator
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    cloud_detail::ensure_sodium();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t written = 0;
    const char* end = nullptr;
    int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                               nullptr, &written, &end, sodium_base64_VARIANT_ORIGINAL);
    // The decoder stops quietly at the first byte it cannot use; whatever follows
    // is part of the text and must not be ignored.
    if (rc != 0 || end != text.data() + text.size()) return Error(base64_fault(text));
    out.resize(written);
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

std::string sync_item_id(const SyncKey& key, std::string_view kind, std::string_view natural_key) {
    Digest id_key = hmac_sha256(key, ITEM_ID_LABEL);
    std::string message;
    message.reserve(kind.size() + 1 + natural_key.size());
    message.append(kind);
    message.push_back('\0');
    message.append(natural_key);
    return hex_lower(hmac_sha256(id_key, message)).substr(0, 32);
}

std::string seal_item(const SyncKey& key, std::string_view item_id, std::string_view plaintext) {
    const Digest cipher_key = hmac_sha256(key, ENCRYPTION_LABEL);
    std::string sealed(NONCE_BYTES + plaintext.size() + TAG_BYTES, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    random_bytes(out, NONCE_BYTES);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out + NONCE_BYTES, &written, bytes_of(plaintext), plaintext.size(),
                                                   bytes_of(item_id), item_id.size(), nullptr, out,
                                                   cipher_key.data()) != 0 ||
        written != plaintext.size() + TAG_BYTES)
        cipher_failed();
    return base64_encode(sealed);
}

Result<Envelope> open_item(const SyncKey& key, std::string_view item_id, std::string_view payload) {
    auto decoded = base64_decode(payload);
    if (!decoded) return std::move(decoded).error().context("payload is not base64");
    const std::string& sealed = *decoded;
    if (sealed.size() < NONCE_BYTES + TAG_BYTES) return Error("payload too short");

    const Digest cipher_key = hmac_sha256(key, ENCRYPTION_LABEL);
    const auto* in = bytes_of(sealed);
    std::string plain(sealed.size() - NONCE_BYTES - TAG_BYTES, '\0');
    unsigned long long plain_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr,
                                                   in + NONCE_BYTES, sealed.size() - NONCE_BYTES, bytes_of(item_id),
                                                   item_id.size(), in, cipher_key.data()) != 0)
        return Error("cannot decrypt item (another key?)");
    plain.resize(plain_len);

    NV_TRY_ASSIGN(Envelope envelope, read_envelope(plain));
    if (sync_item_id(key, envelope.kind, envelope.key) != item_id) return Error("item id does not match its content");
    return envelope;
}

}  // namespace noverra
