// The check every idea written by a person or by Claude passes before it is
// stored: a name, bounded lengths, and no text that looks like a credential.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noverra/error.hpp"

namespace noverra {

// Longest name, description and body, in characters (Unicode scalar values).
inline constexpr size_t NAME_MAX_CHARS = 120;
inline constexpr size_t DESCRIPTION_MAX_CHARS = 400;
inline constexpr size_t BODY_MAX_CHARS = 8000;

// One kind of credential: the label shown in a refusal and its ICU regular expression.
struct SecretPattern {
    std::string_view label;
    std::string_view pattern;
};

// The credential patterns, in the order their labels are reported.
extern const std::array<SecretPattern, 11> SECRET_PATTERNS;

// Upper bound for one pattern's match over one text, in ICU time-limit units (each
// about ten thousand engine steps); a scan that hits it refuses the text.
inline constexpr int32_t SECRET_SCAN_TIME_LIMIT = 500;

// The labels of the patterns that match anywhere in `text`, in list order; an error
// when a pattern could not be run to its end (time limit, engine stack).
Result<std::vector<std::string>> find_secrets(std::string_view text, int32_t time_limit = SECRET_SCAN_TIME_LIMIT);

// The three texts of an idea as stored before an edit.
struct IdeaTexts {
    std::string_view name;
    std::string_view description;
    std::string_view body;
};

// Nothing when the idea may be stored, else the refusal message (no context).
// Pass `earlier` when editing: a field over its limit is then accepted as long as it
// does not grow. The texts are checked as given; callers trim them before storing.
Status validate_memory(std::string_view name, std::string_view description, std::string_view body,
                       const std::optional<IdeaTexts>& earlier = std::nullopt);

}  // namespace noverra
