// Helpers shared by the sync module's sources.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "noverra/error.hpp"

namespace noverra::sync_detail {

// Parses JSON text, refusing an object that names a member twice.
Result<nlohmann::json> parse_strict(std::string_view text);

// "text: cause: cause", the error's messages joined, outermost first.
inline std::string problem_text(const Error& e) { return e.full_form(); }

}  // namespace noverra::sync_detail
