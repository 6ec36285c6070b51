/*
 * Walks a JSON value recursively and appends its text to one string that the whole walk shares.
 * Containers call append_answer_text again for each child, while strings and integers have writers
 * of their own. prewritten_json wraps finished text in a tagged binary value, which the walk
 * copies out unchanged at whatever depth it meets it. Kinds without a branch fall through to the
 * library's dump.
 */
#include "commands/answer_text.hpp"

#include <charconv>
#include <cstdint>

#include "noverra/text.hpp"

namespace noverra::app {

namespace {

// The subtype that marks a binary value as answer text written already.
constexpr std::uint64_t PREWRITTEN = 0x4a;

template <class Int>
void append_integer(std::string& out, Int v) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
    // cannot run out of room.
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
    append_json_escaped(out, s);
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
            // The bytes go out without quotes, escapes or checks, so they must already be valid
            // JSON. A binary value without this subtype falls through to the library's dump.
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

// Copies the text's bytes into the value, so the caller's string need not outlive it.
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
