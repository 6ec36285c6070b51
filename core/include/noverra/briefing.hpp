// The briefing: the text that hands Claude the accepted ideas that apply to a
// project at the start of a session, and the store queries behind it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "noverra/db.hpp"
#include "noverra/error.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// Store side

inline constexpr uint64_t BRIEFING_BUDGET_DEFAULT = 6000;
inline constexpr uint64_t BRIEFING_BUDGET_MIN = 500;
inline constexpr uint64_t BRIEFING_BUDGET_MAX = 8000;

// Bytes the idea sections may take: NOVERRA_BRIEFING_CHARS, else the setting
// briefing_chars, clamped to 500..8000; 6000 when neither holds a number.
// Never fails.
uint64_t briefing_budget(Database& db);

// A value bound to ?2 of a section condition; none leaves ?2 NULL.
using BriefingValue = std::variant<std::monostate, int64_t, std::string>;

// The accepted ideas visible from `project_id` (bound to ?1) that meet
// `condition`, pinned first, then the most used, then the most recent.
// The condition is constant SQL written by the caller; any value it compares
// with travels as `value`, bound to ?2.
Result<std::vector<Memory>> briefing_memories(Database& db, std::string_view condition, int64_t project_id,
                                              const BriefingValue& value = {});

// What a briefing line shows of an idea: the same rows in the same order as
// briefing_memories, read without the body beyond its first 141 characters, so
// that a store of large ideas stays quick to brief.
struct BriefingIdea {
    std::string id;
    std::string name;
    std::string type;
    std::string description;
    std::string body_start;  // the body's first 141 characters when the description is empty
};
Result<std::vector<BriefingIdea>> briefing_ideas(Database& db, std::string_view condition, int64_t project_id,
                                                 const BriefingValue& value = {});

// Other public, visible projects with at least one accepted idea, as (name,
// number of accepted ideas), the project whose ideas changed last first.
Result<std::vector<std::pair<std::string, int64_t>>> briefing_other_projects(Database& db, int64_t project_id);

// "name (count)" for each entry, in order.
std::vector<std::string> format_name_counts(const std::vector<std::pair<std::string, int64_t>>& entries);

// Cuts `text` to `len` bytes when it is longer; `len` must fall on a character boundary.
void truncate_string(std::string& text, size_t len);

// ---------------------------------------------------------------------------
// Builder

struct Briefing {
    std::string text;
    std::vector<std::string> included;  // ids of the ideas that got a line, in line order
    uint64_t omitted = 0;               // idea lines left out for lack of budget
};

// Builds the briefing of `project`; reads the store, writes nothing.
Result<Briefing> build_briefing(Database& db, const Project& project, uint64_t budget, bool post_compaction);

}  // namespace noverra
