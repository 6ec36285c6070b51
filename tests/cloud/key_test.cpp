// The sync key's recovery code, the key id and item ids, and sealed payloads.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

#include "cloud/sha256.hpp"
#include "noverra/cloud_crypto.hpp"

namespace noverra::test {
namespace {

// Computed with an independent HMAC-SHA256 (Python's hmac module).
constexpr const char* PINNED_KEY_ID = "ccb823013512dec3aaa80a437850daa5";
constexpr const char* PINNED_ITEM_ID = "ea818c8dfef154b6b14b0a27e845aded";
constexpr const char* PINNED_HMAC_ABC = "f0133729c4163dede81e21cd47839256da58171238c8a0d874397c73b14e1e47";

// Makes a repeatable key, different for each seed because 37 is odd and so the first byte differs.
// The sum is taken as an int and the cast keeps its low eight bits: for seed 3, byte 0 is 111,
// byte 13 is 254, and byte 14 is 265 - 256 = 9.
SyncKey key_of(uint8_t seed) {
    SyncKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 37 + i * 11);
    return k;
}

std::string lower(std::string s) {
    // The cast to unsigned char comes first because tolower is undefined for a negative char other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string without(std::string s, char drop) {
    s.erase(std::remove(s.begin(), s.end(), drop), s.end());
    return s;
}

// ---------------------------------------------------------------------------
// Recovery code

TEST(RecoveryCodeTest, FormatIsThirteenGroupsOfFourEndingInOneDataBit) {
    for (int i = 0; i < 50; ++i) {
        SyncKey k = i == 0 ? SyncKey{} : new_sync_key();
        std::string code = format_sync_key(k);
        // 256 bits at five to a symbol need 52 symbols, the last with one key bit (51 * 5 = 255)
        // and four zero bits. Twelve hyphens bring that to 64 characters. The last symbol is thus
        // 00000, an A, or 10000, a Q.
        ASSERT_EQ(code.size(), 64u);
        for (size_t p = 4; p < code.size(); p += 5) EXPECT_EQ(code[p], '-') << code;
        EXPECT_TRUE(code.back() == 'A' || code.back() == 'Q') << code;
        auto back = parse_sync_key(code);
        ASSERT_TRUE(back.ok()) << code;
        EXPECT_EQ(*back, k);
    }
}

TEST(RecoveryCodeTest, FormatMatchesTheBase32Alphabet) {
    SyncKey ones;
    ones.fill(0xff);
    // The first 51 symbols are 11111, which is 7, the last letter of the alphabet. The final one
    // holds a single set bit at its high end, 10000 or 16, which is Q.
    EXPECT_EQ(format_sync_key(ones), "7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-777Q");
    EXPECT_EQ(format_sync_key(SyncKey{}), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
    // RFC 4648's test vector "foobar" -> "MZXW6YTBOI", the rest of the key zero.
    SyncKey foobar{};
    std::string text = "foobar";
    std::copy(text.begin(), text.end(), foobar.begin());
    // Six bytes are 48 bits: nine full symbols and three bits over. Those bits, 010, are filled up
    // by the zeros that follow to 01000, which is I. Ten symbols and two hyphens make the 12
    // characters compared.
    EXPECT_EQ(format_sync_key(foobar).substr(0, 12), "MZXW-6YTB-OI");
}

TEST(RecoveryCodeTest, TypedVariantsParseToTheSameKey) {
    SyncKey k = key_of(3);
    const std::string code = format_sync_key(k);
    std::string look_alikes = code;
    // The Base32 alphabet is A to Z and 2 to 7, so 0, 1 and 8 stand for no symbol of their own and
    // can be read as the letters they resemble without ambiguity.
    for (char& c : look_alikes) c = c == 'O' ? '0' : c == 'I' ? '1' : c == 'B' ? '8' : c;

    std::string spaced = code;
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::string lines = code;
    std::replace(lines.begin(), lines.end(), '-', '\n');
    std::string low_bits = code;
    // The data bit must stay as it is, or the code would name another key: Q is 10000 and R 10001,
    // A is 00000 and B 00001. The last byte of this key is 196, an even number, so its code ends
    // in A and B is tried here.
    low_bits.back() = code.back() == 'Q' ? 'R' : 'B';  // the four unused bits set differently

    // Each entry pairs a label for the failure message with a text that must give k. The
    // punctuation entry splits the code after its fourth hyphen and puts multi-byte characters in
    // and around it, so the parser has to pass over bytes above 0x7f as well.
    const std::vector<std::pair<const char*, std::string>> typed = {
        {"as formatted", code},
        {"lower case", lower(code)},
        {"spaces", spaced},
        {"line breaks", lines},
        {"no separators", without(code, '-')},
        {"extra punctuation and non-ASCII", "  «" + code.substr(0, 20) + ".,;/ é " + code.substr(20) + "!»\t"},
        {"0, 1 and 8 for O, I and B", look_alikes},
        {"other unused low bits", low_bits},
    };
    for (const auto& [what, text] : typed) {
        auto parsed = parse_sync_key(text);
        ASSERT_TRUE(parsed.ok()) << what;
        EXPECT_EQ(*parsed, k) << what;
    }
}

TEST(RecoveryCodeTest, WrongCodesFailWithInvalidKey) {
    const std::string code = without(format_sync_key(key_of(5)), '-');
    std::string with_nine = code;
    with_nine[10] = '9';
    // A nine is neither a symbol nor one of the accepted look-alikes, and it must be refused, not
    // skipped like punctuation. The last two entries prove that: with the nine skipped, 52 good
    // symbols would remain and the code would parse.
    const std::vector<std::pair<const char*, std::string>> wrong = {
        {"empty", ""},
        {"separators only", "----  \n"},
        {"51 symbols", code.substr(0, 51)},
        {"53 symbols", code + "A"},
        {"a nine in place of a symbol", with_nine},
        {"a nine after 52 good symbols", code + "9"},
        {"a nine before them", "9" + code},
    };
    for (const auto& [what, text] : wrong) {
        auto parsed = parse_sync_key(text);
        ASSERT_FALSE(parsed.ok()) << what;
        EXPECT_EQ(parsed.error().full_form(), "invalid_key") << what;
    }
}

// ---------------------------------------------------------------------------
// Key id and item ids

TEST(KeyIdTest, ThirtyTwoLowerHexSameForSameKeyDifferentForAnother) {
    std::string id = sync_key_id(key_of(1));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sync_key_id(key_of(1)), id);
    EXPECT_NE(sync_key_id(key_of(2)), id);
}

TEST(KeyIdTest, DerivationsAreFixedAcrossBuilds) {
    // Every Mac of an account must derive the same ids: a change of a label or of
    // the derivation orphans what the cloud holds. These values are pinned.
    SyncKey zero{};
    EXPECT_EQ(sync_key_id(zero), PINNED_KEY_ID);
    EXPECT_EQ(sync_item_id(zero, "memory", "m0123abcd"), PINNED_ITEM_ID);
}

TEST(KeyIdTest, HmacAndHexMatchKnownValues) {
    // HMAC-SHA256 with the key 0x00..0x1f over "abc".
    SyncKey k{};
    // Counts up from 0 so that each key byte is different; a key read in the wrong order would
    // then give another digest.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(hex_lower(hmac_sha256(k, "abc")), PINNED_HMAC_ABC);
    EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Digest small{};
    // A byte below 0x10 must keep its leading zero, or the hex text would become shorter and its
    // digits would shift.
    small[0] = 0x0a;
    EXPECT_EQ(hex_lower(small).substr(0, 4), "0a00");
}

TEST(ItemIdTest, IdDependsOnKeyKindAndNaturalKeyOnly) {
    const SyncKey k = key_of(7);
    const std::string base = sync_item_id(k, "chat", "x");
    EXPECT_EQ(base.size(), 32u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(sync_item_id(k, "chat", "x"), base);

    // The first entry joins to the same text as the base, since "cha" + "tx" and "chat" + "x" are
    // both "chatx". The derivation therefore has to keep the border between kind and natural key.
    const std::vector<std::pair<const char*, std::string>> others = {
        {"kind and key run together the same way", sync_item_id(k, "cha", "tx")},
        {"another kind", sync_item_id(k, "chaT", "x")},
        {"another natural key", sync_item_id(k, "chat", "y")},
        {"another sync key", sync_item_id(key_of(8), "chat", "x")},
        {"empty key", sync_item_id(k, "chat", "")},
    };
    std::set<std::string> seen{base};
    // The insert reports false for an id already in the set, so each id is compared with the base
    // and with all those before it, not just with the base.
    for (const auto& [what, id] : others) EXPECT_TRUE(seen.insert(id).second) << what;
}

// ---------------------------------------------------------------------------
// Envelope

TEST(EnvelopeTest, WriterKeepsOrderAndLeavesOutMissingData) {
    // The topics are given first but written second, because nlohmann::json keeps object members
    // sorted by name. The envelope's own members keep their fixed order instead. The control
    // character is escaped, while the slash and the é go out as they are.
    Envelope live{"project", "~/code/a", nlohmann::json{{"topics", nlohmann::json::array()}, {"name", "a\x01/é"}}};
    EXPECT_EQ(write_envelope(live),
              R"({"kind":"project","key":"~/code/a","data":{"name":"a\u0001/é","topics":[]},)"
              R"("deleted":false,"keep_local":false})");
    // With no data the member is left out altogether, not written as null. The reader treats a
    // null as no data too, as the next test shows.
    Envelope withheld{"chat", "s1", std::nullopt, true, true};
    EXPECT_EQ(write_envelope(withheld), R"({"kind":"chat","key":"s1","deleted":true,"keep_local":true})");
}

TEST(EnvelopeTest, ReaderDefaultsIgnoresUnknownAndRefusesTwice) {
    auto e = read_envelope(R"({"key":"k","other":[1,{"x":1}],"kind":"memory","data":null})");
    ASSERT_TRUE(e.ok()) << e.error().full_form();
    EXPECT_EQ(e->kind, "memory");
    EXPECT_EQ(e->key, "k");
    EXPECT_FALSE(e->data.has_value());
    EXPECT_FALSE(e->deleted);
    EXPECT_FALSE(e->keep_local);

    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"key":"k"})", "missing field `kind`"},
        {R"({"kind":"memory"})", "missing field `key`"},
        {R"({"kind":"memory","key":"k","kind":"chat"})", "duplicate field `kind`"},
        {R"({"kind":1,"key":"k"})", "expected a string"},
        {R"({"kind":"memory","key":"k","deleted":"yes"})", "expected a boolean"},
        {R"(["memory","k"])", "expected struct Envelope"},
        {"", "parse error"},
    };
    for (const auto& [text, wanted] : refused) {
        auto r = read_envelope(text);
        ASSERT_FALSE(r.ok()) << text;
        // The wanted text may stand anywhere in the error, so position details around it can
        // change without breaking the test.
        EXPECT_NE(r.error().full_form().find(wanted), std::string::npos) << text << " -> " << r.error().full_form();
    }
    // Nested objects may repeat names the envelope itself uses.
    EXPECT_TRUE(read_envelope(R"({"kind":"a","key":"b","data":{"kind":1,"x":{"kind":2}}})").ok());
}

TEST(EnvelopeTest, FastAndPlainReadersGiveTheSameData) {
    // Opened items are read by a fast reader; what it builds must be what the
    // plain JSON reader builds, down to integer signedness and repeated names.
    const std::vector<std::string> data = {
        R"({"name":"é \u00e9 \ud83d\ude00 \n\t\"","topics":["a","b"],"hidden":true})",
        R"({"n":1,"neg":-2,"zero":0,"f":1.5,"e":-2.5e-3,"big":18446744073709551615,"min":-9223372036854775808})",
        R"({"nested":{"a":[null,true,false,[],{}]},"dup":{"a":1,"a":2}})",
        R"([1,"x"])",
        R"("text")",
    };
    for (const auto& d : data) {
        const std::string text = R"({"kind":"memory","key":"k","data":)" + d + "}";
        auto e = read_envelope(text);
        ASSERT_TRUE(e.ok()) << text << ": " << e.error().full_form();
        ASSERT_TRUE(e->data.has_value()) << text;
        // For the object with "a" twice, this parser keeps the later value, 2, so the envelope
        // reader has to do the same.
        const nlohmann::json plain = nlohmann::json::parse(d);
        EXPECT_EQ(*e->data, plain) << text;
        // Equality compares numbers by value, so 1 and 1.0 would pass as equal there. The dump
        // tells them apart, as an integer is written without a decimal point.
        EXPECT_EQ(e->data->dump(), plain.dump()) << text;
    }
    EXPECT_FALSE(read_envelope("{\"kind\":\"m\",\"key\":\"\xff\"}").ok()) << "invalid UTF-8";
}

// ---------------------------------------------------------------------------
// Sealing and opening

class SealedItemTest : public ::testing::Test {
protected:
    const SyncKey key = key_of(11);
    const Envelope envelope{"memory", "m1234abcd", nlohmann::json{{"name", "an idea"}}};
    // Derived from the kind and key that the envelope holds, because opening checks the content
    // against the id. Members are initialized in the order they are declared, so key has to stay
    // above this line.
    const std::string id = sync_item_id(key, "memory", "m1234abcd");

    std::string sealed() const { return seal_item(key, id, write_envelope(envelope)); }
    // Gives "opened" on success, so a payload that should have been refused shows up as a mismatch
    // in the comparison instead of needing a branch of its own.
    std::string opening_error(const SyncKey& k, const std::string& item_id, const std::string& payload) const {
        auto r = open_item(k, item_id, payload);
        return r.ok() ? "opened" : r.error().full_form();
    }
};

TEST_F(SealedItemTest, SealingTwiceGivesTwoPayloadsThatBothOpen) {
    std::string a = sealed();
    std::string b = sealed();
    EXPECT_NE(a, b);
    for (const auto& p : {a, b}) {
        auto e = open_item(key, id, p);
        ASSERT_TRUE(e.ok()) << e.error().full_form();
        EXPECT_EQ(write_envelope(*e), write_envelope(envelope));
    }
    auto raw = base64_decode(a);
    ASSERT_TRUE(raw.ok());
    // The nonce takes 24 bytes, the text keeps its length, and sealing adds 16 more. An empty text
    // thus gives 40 bytes, the shortest payload that sealing makes.
    EXPECT_EQ(raw->size(), 24 + write_envelope(envelope).size() + 16);
}

// A forked child draws its own nonces: a nonce the parent has yet to use must
// never also seal something in the child.
TEST_F(SealedItemTest, ForkedChildNeverRepeatsTheParentsNonces) {
    const std::string before = sealed();  // the parent now holds random bytes for later nonces
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string p = sealed();
        // 24 is a multiple of three, so the nonce fills exactly 32 Base64 characters and none of
        // them depends on the ciphertext behind it.
        const ssize_t n = write(fds[1], p.data(), 32);  // the nonce's 24 bytes in Base64
        // Leaves by _exit so that the child neither runs the parent's exit handlers nor flushes
        // its copy of buffered test output. The result travels in the exit status, as a failed
        // assertion here would not reach the parent.
        _exit(n == 32 ? 0 : 1);
    }
    // The parent has to close its own write end before reading. Otherwise a child that died
    // without writing would leave the read waiting forever instead of returning 0.
    close(fds[1]);
    char nonce[32];
    const ssize_t n = read(fds[0], nonce, sizeof nonce);
    close(fds[0]);
    int status = 0;
    // The child is reaped before the first assertion that can leave the test, so a failure does
    // not leave a zombie behind.
    waitpid(child, &status, 0);
    ASSERT_EQ(n, 32);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string parents_next = sealed();
    EXPECT_NE(std::string(nonce, 32), parents_next.substr(0, 32));
    EXPECT_NE(before.substr(0, 32), parents_next.substr(0, 32));
}

TEST_F(SealedItemTest, OpeningRefusesInOrderWithTheFirstFailingCheck) {
    const std::string good = sealed();
    std::string unpadded = good;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    // The envelope text is 96 bytes, so the payload is 24 + 96 + 16 = 136, one more than a
    // multiple of three, and ends in two padding signs. This line matters when a changed envelope
    // brings the length to a multiple of three.
    if (unpadded == good) unpadded.pop_back();  // no padding to lose: a wrong length instead
    const std::string thirty_nine = base64_encode(std::string(39, '\x07'));
    // Forty bytes: an empty plaintext, sealed properly.
    const std::string empty_plain = seal_item(key, id, "");
    std::string flipped = *base64_decode(good);
    // Byte 30 lies behind the 24 nonce bytes, in the sealed text. The change is made on decoded
    // bytes and encoded again, so the Base64 check passes and decryption is what has to refuse it.
    flipped[30] = static_cast<char>(flipped[30] ^ 0x01);
    // Sealed under its own id, but the content names another record.
    const std::string other_id = sync_item_id(key, "memory", "m9999");
    const std::string lying = seal_item(key, other_id, write_envelope(envelope));

    // The order of checks is Base64, length, decryption, JSON, then id against content. The 39
    // bytes come with another key and must still report the length. In "QR==" the R is 010001, and
    // its low four bits, which belong to no byte, are not zero.
    const std::vector<std::tuple<const char*, SyncKey, std::string, std::string, std::string>> cases = {
        {"no padding", key, id, unpadded, "payload is not base64: invalid padding"},
        {"unused bits set", key, id, "QR==" + std::string(), "payload is not base64: invalid last symbol"},
        {"url-safe alphabet", key, id, "ab-_", "payload is not base64: invalid symbol at offset 2"},
        {"trailing bytes", key, id, good + "\n", "payload is not base64: invalid symbol at offset"},
        {"missing payload", key, id, "", "payload too short"},
        {"39 bytes, even under another key", key_of(12), id, thirty_nine, "payload too short"},
        {"another sync key", key_of(12), id, good, "cannot decrypt item (another key?)"},
        {"another item id", key, other_id, good, "cannot decrypt item (another key?)"},
        {"an altered byte", key, id, base64_encode(flipped), "cannot decrypt item (another key?)"},
        {"40 bytes, empty plaintext", key, id, empty_plain, "parse error at line 1, column 1"},
        {"content of another record", key, other_id, lying, "item id does not match its content"},
    };
    for (const auto& [what, k, item_id, payload, wanted] : cases) {
        std::string got = opening_error(k, item_id, payload);
        // Searching backwards from position 0 can match at the start alone, so this is a prefix
        // test. It lets the trailing-bytes entry leave out the offset, which depends on the
        // payload's length.
        EXPECT_EQ(got.rfind(wanted, 0), 0u) << what << ": " << got;
    }
}

TEST(Base64Test, RoundTripsEveryLengthAndRefusesWhatTheEncoderNeverWrites) {
    std::string bytes;
    for (int n = 0; n < 70; ++n) {
        auto back = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(back.ok()) << n;
        EXPECT_EQ(*back, bytes);
        // The byte is added after the check, so round n tests exactly n bytes, starting with none.
        bytes.push_back(static_cast<char>(n * 53));
    }
    // Every byte value in every position, against libsodium's coder.
    std::string all(256 * 3 + 2, '\0');
    // As 7 is odd, each run of 256 bytes holds every value once, and i / 256 shifts the next run
    // by one so that the runs differ.
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    // The two long lengths are 769 and 770, which leave one and two bytes after the last full
    // group of three. Together with 0 to 3 they cover each kind of padding.
    for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(3), all.size() - 1, all.size()}) {
        // The length macro counts the closing NUL that libsodium writes: one byte of input gives
        // 5, four characters and the NUL. The string needs that room during the call.
        std::string want(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(want.data(), want.size(), reinterpret_cast<const unsigned char*>(all.data()), n,
                          sodium_base64_VARIANT_ORIGINAL);
        want.resize(want.size() - 1);  // its closing NUL
        EXPECT_EQ(base64_encode(std::string_view(all.data(), n)), want) << n;
        EXPECT_EQ(*base64_decode(want), all.substr(0, n)) << n;
    }
    // The accepted forms are "Zg==" for "f" and "Zm9v" for "foo"; these are near misses of them.
    // The literal with \x80 is split in two because the hex escape would otherwise take the
    // letters A as further digits.
    for (const char* text : {"Zg", "Zg=", "Zg===", "Zm9=v", "Zm9v=", " Zm9v", "Zm9v\r\n", "Zh==", "Zm9v\x80" "AAA", "Zm-v"})
        EXPECT_FALSE(base64_decode(text).ok()) << text;
    EXPECT_EQ(*base64_decode("Zm9vYg=="), "foob");
}

}  // namespace
}  // namespace noverra::test

namespace noverra::test {
namespace {

// The hashing on the processor's SHA instructions gives libsodium's digests
// for every length around the block and padding edges, split anywhere.
TEST(FastSha256Test, MatchesLibsodiumForEveryLengthAndSplit) {
    if (!cloud_detail::fast_sha256_available()) GTEST_SKIP() << "no SHA instructions on this processor";
    // A fixed seed gives the same bytes on each run, so a failing length and cut can be repeated.
    std::mt19937 rng(7);
    std::string bytes(4200, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    // Padding needs at least nine bytes, one marker and eight for the length. So 55 bytes still
    // fit one 64-byte block while 56 need a second, and 119 and 120 are the same border one block
    // later.
    const size_t lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 700, 4096 + 17};
    for (size_t n : lengths) {
        const std::string_view text(bytes.data(), n);
        unsigned char want[32];
        crypto_hash_sha256(want, reinterpret_cast<const unsigned char*>(text.data()), n);
        unsigned char want_mac[32];
        // The 32 key bytes are taken from offset 4100 to 4131, inside the 4200 random ones. The
        // longest text, 4113 bytes, overlaps them, which does not matter as both sides get the
        // same key and text.
        const auto* mac_key = reinterpret_cast<const unsigned char*>(bytes.data() + 4100);
        crypto_auth_hmacsha256(want_mac, reinterpret_cast<const unsigned char*>(text.data()), n, mac_key);
        // The states depend on the key alone, so they are computed once and used again for each
        // cut below.
        const auto mids = cloud_detail::hmac_sha256_midstates(reinterpret_cast<const uint8_t*>(mac_key), 32);
        // Cuts at 0 and n make one piece empty, and the MAC below also gets an empty piece in the
        // middle. An empty piece must leave the digest unchanged.
        for (size_t cut : {size_t(0), n / 3, n / 2, n}) {
            const std::string_view a = text.substr(0, cut), b = text.substr(cut);
            const Digest got = cloud_detail::sha256_finish(cloud_detail::sha256_initial(), {a, b});
            EXPECT_TRUE(std::equal(got.begin(), got.end(), want)) << "length " << n << " cut " << cut;
            const Digest mac = cloud_detail::hmac_sha256_finish(mids, {a, std::string_view(), b});
            EXPECT_TRUE(std::equal(mac.begin(), mac.end(), want_mac)) << "length " << n << " cut " << cut;
        }
    }
    EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace noverra::test
