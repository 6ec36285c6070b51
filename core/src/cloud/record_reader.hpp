// Reading the service's small records by key: required and optional members,
// with the reader's messages ("missing field `sync`") and nothing else added.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "noverra/error.hpp"

namespace noverra::cloud_detail {

// Members of parsed JSON are checked before they are converted, so a record of the wrong shape
// gives an Error rather than an exception. The readers look up the name, test the type and then
// convert, building failures through missing_field and wrong_type. Call require_object first: on a
// value that is not an object, find matches nothing and a required member would be reported as
// missing.
inline std::string json_type_text(const nlohmann::json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `").append(v.dump()).append("`");
    // Must precede the is_number test, which is true for floats too.
    if (v.is_number_float()) return std::string("floating point `").append(v.dump()).append("`");
    if (v.is_number()) return std::string("integer `").append(v.dump()).append("`");
    // dump adds the quotes itself, and the replace handler keeps it from throwing on invalid
    // UTF-8.
    if (v.is_string()) return std::string("string ").append(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (v.is_array()) return "sequence";
    return "map";
}

// For true where a string is due: "invalid type: boolean `true`, expected a string".
inline Error wrong_type(const nlohmann::json& v, const char* expected) {
    return Error(std::string("invalid type: ").append(json_type_text(v)).append(", expected ").append(expected));
}

inline Error missing_field(const char* name) { return Error(std::string("missing field `").append(name).append("`")); }

inline Status require_object(const nlohmann::json& v, const char* record) {
    if (!v.is_object()) return wrong_type(v, record);
    return {};
}

inline Result<std::string> required_string(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return missing_field(name);
    if (!it->is_string()) return wrong_type(*it, "a string");
    return it->get<std::string>();
}

// Absent and null both give none.
inline Result<std::optional<std::string>> optional_string(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return wrong_type(*it, "a string");
    return std::optional<std::string>(it->get<std::string>());
}

inline Result<int64_t> required_i64(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return missing_field(name);
    if (it->is_number_unsigned()) {
        // The library keeps parsed non-negative integers as unsigned. 9223372036854775808, one
        // above the limit, is refused here instead of turning negative in the cast.
        if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return wrong_type(*it, "i64");
        return static_cast<int64_t>(it->get<uint64_t>());
    }
    // Negative integers pass; floats are refused, even 1.0.
    if (!it->is_number_integer()) return wrong_type(*it, "i64");
    return it->get<int64_t>();
}

}  // namespace noverra::cloud_detail
