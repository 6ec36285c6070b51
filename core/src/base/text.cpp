/*
 * Checks, repairs, cases, trims, counts and parses UTF-8 text and escapes it for JSON. Validation,
 * lossy copying and trimming share one strict decoder: is_valid_utf8 stops at its first failure,
 * while next_code_point turns a failure into U+FFFD and moves on one byte. Counting and JSON
 * escaping look at bytes alone and leave malformed input as it is. The functions keep no state
 * between calls.
 */
#include "noverra/text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace noverra {

// Decodes the sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
static size_t decode(std::string_view s, size_t i, char32_t& out) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = s.size() - i;
    if (c < 0x80) { out = c; return 1; }
    // C0 and C1 could only encode values below 0x80 in two bytes, so the range starts at C2. They
    // and stray continuation bytes reach the final return 0.
    if (c >= 0xC2 && c <= 0xDF) {
        if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
        out = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        char32_t v = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        // The bit layout alone lets through overlong forms and surrogates: E0 80 80 gives 0, and
        // ED A0 80 gives 0xD800.
        if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
        out = v;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80)
            return 0;
        char32_t v = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
                     (b(i + 3) & 0x3Fu);
        // Same check for four bytes: F4 90 80 80 has a permitted lead byte but gives 0x110000, one
        // past the last code point.
        if (v < 0x10000 || v > 0x10FFFF) return 0;
        out = v;
        return 4;
    }
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Fast path for runs of ASCII, eight bytes at a time: transcripts are megabytes of it.
        while (i + 8 <= s.size()) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            // A set top bit in one of the bytes means the block is not pure ASCII. The code below
            // then steps to that byte singly, as it does for a tail shorter than eight bytes.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= s.size()) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
        char32_t c;
        size_t n = decode(s, i, c);
        if (!n) return false;
        i += n;
    }
    return true;
}

// Needs i < s.size(), since the decoder reads s[i] unchecked. It moves i by at least one byte, so
// loops over malformed text still end.
char32_t next_code_point(std::string_view s, size_t& i) {
    char32_t c;
    size_t n = decode(s, i, c);
    if (!n) {
        // Skip the maximal invalid prefix the way lossy decoders do: one byte at a time.
        ++i;
        return 0xFFFD;
    }
    i += n;
    return c;
}

// Expects a real code point, which next_code_point supplies. For example 0x2026 takes the
// three-byte branch and becomes E2 80 A6.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // Only a first guess: a bad byte grows to the three bytes of U+FFFD, so the string may still
    // have to grow.
    out.reserve(s.size() + 8);
    size_t i = 0;
    while (i < s.size()) append_utf8(out, next_code_point(s, i));
    return out;
}

std::string to_lower_full(std::string_view s) {
    bool ascii = true;
    for (char ch : s)
        if (static_cast<unsigned char>(ch) >= 0x80) { ascii = false; break; }
    if (ascii) {
        std::string out(s);
        for (char& ch : out)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

bool is_unicode_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

std::string trim_unicode(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t i = start;
        if (!is_unicode_space(next_code_point(s, i))) break;
        start = i;
    }
    // `end` moves past each character that is not a space, so inner spaces stay. For " a b " start
    // is 1 and end is 4, giving "a b"; blank text leaves both equal and gives an empty string.
    size_t end = start;
    size_t i = start;
    while (i < s.size()) {
        char32_t c = next_code_point(s, i);
        if (!is_unicode_space(c)) end = i;
    }
    return std::string(s.substr(start, end - start));
}

// Counts the bytes that are not continuation bytes, which equals the number of code points when
// the text is valid UTF-8.
size_t count_chars(std::string_view s) {
    size_t n = 0;
    for (char ch : s)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return n;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::optional<int64_t> parse_i64(std::string_view s) {
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // from_chars takes a minus sign but no plus, so only the plus is dropped. The check above has
    // already refused "+-5", and a number outside 64 bits comes back as an error.
    std::string_view number = s.front() == '+' ? s.substr(1) : s;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return v;
}

namespace {

// What each byte becomes inside a JSON string: 0 copied as it is, 'u' written as
// \u00XX, any other letter written after a backslash.
constexpr std::array<char, 256> ESCAPES = [] {
    std::array<char, 256> t{};
    // All control bytes get the long form first; the lines below then replace those that have a
    // short one, so this loop must come first.
    for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// True when one of the eight bytes of `w` is below 0x20, a quote or a backslash.
inline bool has_escape(uint64_t w) {
    constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
    // Subtracting one sets a byte's top bit by borrowing when the byte was zero, and ~x rules out
    // bytes that had it already. A borrow can wrongly mark the next higher byte, but only above a
    // true hit, so the yes or no for the whole word stays right.
    auto zero_byte = [](uint64_t x) { return (x - ONES) & ~x & HIGH; };
    uint64_t below_space = (w - ONES * 0x20) & ~w & HIGH;
    return (below_space | zero_byte(w ^ (ONES * '"')) | zero_byte(w ^ (ONES * '\\'))) != 0;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    size_t run = 0;  // start of the bytes not yet written
    size_t i = 0;
    while (i < n) {
        // Skips clean words without copying them. A word with a hit is walked byte by byte through
        // the table, trying the word test again after each clean byte.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (has_escape(w)) break;
            i += 8;
        }
        if (i >= n) break;
        const char e = ESCAPES[static_cast<unsigned char>(p[i])];
        if (e == 0) {
            ++i;
            continue;
        }
        out.append(p + run, i - run);
        if (e == 'u') {
            static constexpr char HEX[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(p[i]);
            const char code[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
            out.append(code, 6);
        } else {
            const char pair[2] = {'\\', e};
            out.append(pair, 2);
        }
        // The next run starts after the escaped byte. For a"b the run "a" is written, then the
        // escaped quote, and run becomes 2, so the last append writes "b".
        run = ++i;
    }
    out.append(p + run, n - run);
}

}  // namespace noverra
