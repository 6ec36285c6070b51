/*
 * Parses minisign key and signature files and checks an archive against them with libsodium. Both
 * kinds of file arrive as Base64 of the whole text, so they are decoded once, split into lines,
 * and their key or signature lines decoded again. Verification then runs in a fixed order: form,
 * algorithm, key id, archive signature, trusted comment, version. The version is taken from the
 * comment only after the comment's own signature holds.
 */
#include <sodium.h>

#include <cstring>

#include "updates/internal.hpp"

namespace noverra::app::updates {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view VERSION_FIELD = "version:";

// sodium_init gives 0 on the first start and 1 when already started, so only a negative result is
// a failure. The static keeps the answer, and its initialisation runs once even with several
// threads.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::string> from_base64(std::string_view text) {
    // Four characters carry three bytes, and the extra 3 covers the rounding down: 56 characters
    // get 45 bytes of room for the 42 they hold.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // No characters are set to be ignored. Since `end` is passed, decoding may stop early and
    // still return 0, so the comparison with the text's end is what refuses trailing characters
    // such as a line break.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// The file's lines without their line ends; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so the decoded file must outlive them. "a\r\nb\n" gives "a" and
    // "b", while an empty line in the middle is kept and counts.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The version the trusted comment names: its one "version:<v>" field.
Result<std::string> signed_version(std::string_view comment) {
    // Fields are separated by spaces or tabs: "timestamp:5 version:1.2.3" gives "1.2.3". A second
    // version field is an error even when it repeats the first. Trailing blanks produce an empty
    // field, which the prefix test skips.
    std::optional<std::string> found;
    size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
        size_t start = i;
        while (i < comment.size() && comment[i] != ' ' && comment[i] != '\t') ++i;
        std::string_view field = comment.substr(start, i - start);
        if (!starts_with(field, VERSION_FIELD)) continue;
        if (found) return Error("the update's signature names more than one version");
        found = std::string(field.substr(VERSION_FIELD.size()));
    }
    if (!found) return Error("the update's signature names no version");
    return *found;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64_file) {
    auto fail = [] { return Error("the update public key is not a minisign public key"); };
    auto file = from_base64(base64_file);
    if (!file) return fail();
    auto lines = lines_of(*file);
    if (lines.size() != 2 || !starts_with(lines[0], UNTRUSTED_PREFIX)) return fail();
    auto raw = from_base64(lines[1]);
    // The key line decodes to 42 bytes: "Ed", the 8-byte key id, then the 32-byte key, hence the
    // copies from offsets 2 and 10.
    if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return fail();
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Status verify_signature(std::string_view data, std::string_view base64_signature, const PublicKey& key,
                        std::string_view version) {
    if (!sodium_ready()) return Error("the signature library could not start");
    auto bad_form = [] { return Error("the update's signature is not a minisign signature"); };
    auto file = from_base64(base64_signature);
    if (!file) return bad_form();
    auto lines = lines_of(*file);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature that covers the previous two.
    if (lines.size() != 4 || !starts_with(lines[0], UNTRUSTED_PREFIX) || !starts_with(lines[2], TRUSTED_PREFIX))
        return bad_form();
    auto sig = from_base64(lines[1]);
    auto global = from_base64(lines[3]);
    if (!sig || sig->size() != 2 + 8 + 64 || !global || global->size() != 64) return bad_form();
    std::string_view comment = lines[2].substr(TRUSTED_PREFIX.size());

    bool prehashed;
    if (sig->compare(0, 2, "Ed") == 0) prehashed = false;
    else if (sig->compare(0, 2, "ED") == 0) prehashed = true;
    else return Error("the update's signature uses an unknown algorithm");
    // The id only tells a different key apart with a clearer message; the proof is the Ed25519
    // check below.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return Error("the update was signed with another key");

    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    unsigned char hash[crypto_generichash_BYTES_MAX];
    const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
    size_t message_len = data.size();
    // "ED" signatures cover the 64-byte BLAKE2b hash of the archive, "Ed" ones the archive itself.
    // `hash` is declared outside this block because `message` points to it afterwards.
    if (prehashed) {
        crypto_generichash(hash, sizeof hash, message, message_len, nullptr, 0);
        message = hash;
        message_len = sizeof hash;
    }
    if (crypto_sign_verify_detached(signature, message, message_len, key.key.data()) != 0)
        return Error("the update's signature does not match its archive");

    // The trusted comment is signed together with the signature.
    std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
    // Only the text after "trusted comment: " is signed, without its line end; one byte more or
    // less and the check below fails.
    signed_comment.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return Error("the update's trusted comment does not match its signature");

    NV_TRY_ASSIGN(std::string named, signed_version(comment));
    // The match is by text, not by precedence: "1.2.3+a" and "1.2.3" count as different versions
    // here.
    if (named != version)
        return Error("the update's signature is for version " + named + ", not " + std::string(version));
    return {};
}

}  // namespace noverra::app::updates
