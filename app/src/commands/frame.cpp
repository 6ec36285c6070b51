// Reading command arguments by key with strict JSON types: a text is a JSON
// string, an integer a JSON integer in range (never 1.5, "7" or a number past 64
// bits), a boolean only true or false. The error texts name the argument, the
// command and the reason, so the page can show where a call went wrong.
#include <limits>
#include <set>

#include "commands/frame.hpp"

namespace noverra::app {

namespace {

// A short, printable description of a value for an error text.
std::string describe(const Json& v) {
    // Null, arrays and objects are named by kind alone, so a large record never ends up inside an
    // error text. Only booleans, numbers and texts show their value.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        // A number past 64 bits lands here too, since the parser stores it as a double:
        // 18446744073709551616 is reported as a floating point value.
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: {
            std::string text = v.get<std::string>();
            bool cut = text.size() > 40;
            // The cut counts bytes and may split a UTF-8 character. The `replace` handler below
            // then writes a replacement character for the broken tail, where the default handler
            // would throw. A text of 41 bytes shows 40 and the ellipsis, which stands outside the
            // quotes.
            if (cut) text.resize(40);
            return "string " + Json(text).dump(-1, ' ', false, Json::error_handler_t::replace) + (cut ? "…" : "");
        }
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// For a value of the wrong JSON kind. An integer that is merely out of range gets "invalid value"
// from `read_integer` instead.
Error invalid_type(const Args& a, std::string_view key, const Json& v, std::string_view expected) {
    return arg_error(a, key, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error missing(const Args& a, std::string_view key) {
    return arg_error(a, key,
                     "command " + std::string(a.command) + " missing required key " + std::string(key));
}

// The value under `key`, or null when the key is missing (or the arguments are no object).
const Json* lookup(const Args& a, std::string_view key) {
    // Arguments that are no object read as having no keys: required readers then report a missing
    // key and optional ones give none.
    if (!a.object.is_object()) return nullptr;
    auto it = a.object.find(key);
    // The pointer leads into `a.object`, so it holds only while that object lives unchanged.
    return it == a.object.end() ? nullptr : &*it;
}

// Goes by the stored type, not the value: 7.0 is parsed as a float and refused although it is
// whole.
bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned, never a float

// An integer in [lo, hi], or none when it is out of range or no integer.
template <class T>
std::optional<T> integer_in_range(const Json& v) {
    // Must come before the signed branch: `is_number_integer` is true for unsigned values as well,
    // and reading one above the signed range as int64_t would wrap it.
    if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        // Compared as uint64_t so that no bits are lost: for int32_t, 2147483647 passes and
        // 2147483648 gives none.
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        // The unsigned case needs its own test. For uint64_t, casting the maximum to int64_t would
        // give -1, and every non-negative value would look too large.
        if constexpr (std::is_signed_v<T>) {
            if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<int64_t>(std::numeric_limits<T>::max()))
                return std::nullopt;
        } else {
            // The sign is tested before the cast, because -1 would turn into 18446744073709551615
            // and pass as a valid uint64_t.
            if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
                return std::nullopt;
        }
        return static_cast<T>(i);
    }
    return std::nullopt;
}

// Fails in two ways: a value that is no integer is an invalid type, an integer outside T an
// invalid value. Reading -1 as u32 gives "invalid value: integer `-1`, expected u32".
template <class T>
Result<T> read_integer(const Args& a, std::string_view key, const Json& v, std::string_view expected) {
    if (!is_integer(v)) return invalid_type(a, key, v, expected);
    auto n = integer_in_range<T>(v);
    if (!n) return arg_error(a, key, "invalid value: " + describe(v) + ", expected " + std::string(expected));
    return *n;
}

// None stands only for a missing key or null. A value that is present but ill-typed or out of
// range still fails.
template <class T>
Result<std::optional<T>> read_opt_integer(const Args& a, std::string_view key, std::string_view expected) {
    const Json* v = lookup(a, key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    NV_TRY_ASSIGN(T n, read_integer<T>(a, key, *v, expected));
    return std::optional<T>{n};
}

}  // namespace

// Repeated keys have to be caught while parsing, because the finished object keeps one value per
// key and no longer shows them.
Result<Json> parse_arguments(std::string_view command, std::string_view text) {
    // One set of seen keys per open object; depth 1 holds the argument keys.
    std::vector<std::set<std::string>> seen;
    std::string argument, repeated;
    auto check = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            // A fresh set for each object lets two shares in one list both have a `memory_id`
            // without counting as a repeat.
            case Json::parse_event_t::object_start: seen.emplace_back(); break;
            case Json::parse_event_t::object_end: seen.pop_back(); break;
            case Json::parse_event_t::key: {
                const auto& k = parsed.get_ref<const std::string&>();
                if (depth == 1) argument = k;
                // The insertion comes first in the condition so that each key is recorded at every
                // depth. In {"id":1,"id":2} the depth test lets the repeat pass; in
                // {"edit":{"name":"a","name":"b"}} `repeated` becomes "name". Later repeats do not
                // replace it.
                if (!seen.back().insert(k).second && depth > 1 && repeated.empty()) repeated = k;
                break;
            }
            default: break;
        }
        // Returning false would drop the value from the result.
        return true;
    };
    // The final false turns off exceptions: malformed text gives a discarded value, tested next.
    Json args = Json::parse(text.begin(), text.end(), check, false);
    if (args.is_discarded()) return Error("the arguments are not valid JSON");
    if (!args.is_object()) return Error("the arguments are not a JSON object");
    if (!repeated.empty()) {
        const Args a{command, args};
        return arg_error(a, argument, "duplicate field `" + repeated + "`");
    }
    return args;
}

Error arg_error(const Args& a, std::string_view key, std::string_view reason) {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(a.command) +
                 "`: " + std::string(reason));
}

// Null counts as present here, so it fails as an invalid type and not as a missing key. An empty
// text is accepted.
Result<std::string> arg_text(const Args& a, std::string_view key) {
    const Json* v = lookup(a, key);
    if (v == nullptr) return missing(a, key);
    if (!v->is_string()) return invalid_type(a, key, *v, "a string");
    return v->get<std::string>();
}

Result<int64_t> arg_i64(const Args& a, std::string_view key) {
    const Json* v = lookup(a, key);
    if (v == nullptr) return missing(a, key);
    return read_integer<int64_t>(a, key, *v, "i64");
}

Result<uint64_t> arg_u64(const Args& a, std::string_view key) {
    const Json* v = lookup(a, key);
    if (v == nullptr) return missing(a, key);
    return read_integer<uint64_t>(a, key, *v, "u64");
}

// No conversion takes place: 0, 1 and "true" are all refused.
Result<bool> arg_bool(const Args& a, std::string_view key) {
    const Json* v = lookup(a, key);
    if (v == nullptr) return missing(a, key);
    if (!v->is_boolean()) return invalid_type(a, key, *v, "a boolean");
    return v->get<bool>();
}

// An empty text is a given value, distinct from none.
Result<std::optional<std::string>> arg_opt_text(const Args& a, std::string_view key) {
    const Json* v = lookup(a, key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return invalid_type(a, key, *v, "a string");
    return std::optional<std::string>{v->get<std::string>()};
}

Result<std::optional<int32_t>> arg_opt_i32(const Args& a, std::string_view key) {
    return read_opt_integer<int32_t>(a, key, "i32");
}

Result<std::optional<int64_t>> arg_opt_i64(const Args& a, std::string_view key) {
    return read_opt_integer<int64_t>(a, key, "i64");
}

Result<std::optional<uint32_t>> arg_opt_u32(const Args& a, std::string_view key) {
    return read_opt_integer<uint32_t>(a, key, "u32");
}

// The first element that is no text fails the whole argument, and the error describes that
// element. An empty array gives an empty list.
Result<std::vector<std::string>> arg_texts(const Args& a, std::string_view key) {
    const Json* v = lookup(a, key);
    if (v == nullptr) return missing(a, key);
    if (!v->is_array()) return invalid_type(a, key, *v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_string()) return invalid_type(a, key, e, "a string");
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::vector<int64_t>> arg_i64s(const Args& a, std::string_view key) {
    const Json* v = lookup(a, key);
    if (v == nullptr) return missing(a, key);
    if (!v->is_array()) return invalid_type(a, key, *v, "a sequence");
    std::vector<int64_t> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        // A null element is refused like any other non-integer; the leniency of the optional
        // readers does not reach into lists.
        NV_TRY_ASSIGN(int64_t n, read_integer<int64_t>(a, key, e, "i64"));
        out.push_back(n);
    }
    return out;
}

// The result points into the arguments, so it must not outlive them.
Result<const Json*> arg_record(const Args& a, std::string_view key) {
    const Json* v = lookup(a, key);
    if (v == nullptr || v->is_null()) return missing(a, key);
    return v;
}

// None is a successful result holding a null pointer, so callers test the pointer as well as the
// result.
Result<const Json*> arg_opt_record(const Args& a, std::string_view key) {
    const Json* v = lookup(a, key);
    if (v == nullptr || v->is_null()) return static_cast<const Json*>(nullptr);
    return v;
}

std::string error_text(const Error& e) { return e.full_form(); }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace noverra::app
