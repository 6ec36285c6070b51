#include "commands/answer_text.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "noverra/text.hpp"

namespace noverra::app {

namespace {

// What each byte becomes inside a JSON string: 0 copied as it is, 'u' written as
// \u00XX, any other letter written after a backslash.
constexpr std::array<char, 256> ESCAPES = [] {
    std::array<char, 256> t{};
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
    auto zero_byte = [](uint64_t x) { return (x - ONES) & ~x & HIGH; };
    uint64_t below_space = (w - ONES * 0x20) & ~w & HIGH;
    return (below_space | zero_byte(w ^ (ONES * '"')) | zero_byte(w ^ (ONES * '\\'))) != 0;
}

void append_escaped(std::string& out, std::string_view s) {
    const char* p = s.data();
    const size_t n = s.size();
    size_t run = 0;  // start of the bytes not yet written
    size_t i = 0;
    while (i < n) {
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
        run = ++i;
    }
    out.append(p + run, n - run);
}

// The subtype that marks a binary value as answer text written already.
constexpr std::uint64_t PREWRITTEN = 0x4a;

template <class Int>
void append_integer(std::string& out, Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(r.ptr - buf));
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    // Invalid UTF-8 is rare (texts read from the store are checked): the library's
    // own writer gives it its replacement characters.
    if (!is_valid_utf8(s)) {
        out += Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    out += '"';
    append_escaped(out, s);
    out += '"';
}

void append_answer_text(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            const auto& members = v.get_ref<const Json::object_t&>();
            out += '{';
            bool first = true;
            for (const auto& [key, value] : members) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, key);
                out += ':';
                append_answer_text(out, value);
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            const auto& items = v.get_ref<const Json::array_t&>();
            out += '[';
            bool first = true;
            for (const auto& item : items) {
                if (!first) out += ',';
                first = false;
                append_answer_text(out, item);
            }
            out += ']';
            return;
        }
        case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); return;
        case Json::value_t::number_integer: append_integer(out, v.get<int64_t>()); return;
        case Json::value_t::number_unsigned: append_integer(out, v.get<uint64_t>()); return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::binary: {
            const auto& bytes = v.get_binary();
            if (bytes.has_subtype() && bytes.subtype() == PREWRITTEN) {
                out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                return;
            }
            break;
        }
        default: break;
    }
    // Floats (a few scores per answer) and the kinds no answer holds: the
    // library's own form.
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json prewritten_json(const std::string& text) {
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), PREWRITTEN);
}

void append_json_integer(std::string& out, int64_t v) { append_integer(out, v); }

std::string answer_text(const Json& v) {
    std::string out;
    append_answer_text(out, v);
    return out;
}

}  // namespace noverra::app
