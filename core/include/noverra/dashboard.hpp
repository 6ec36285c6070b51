// What the overview and the review inbox show over the store: the overview
// counts, the consolidation suggestions (merge, promote), the display titles
// of the chats that ideas came from, and the JSON records of the project list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "noverra/db.hpp"
#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"
#include "noverra/themes.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// Consolidation suggestions

struct Suggestion {
    // The member ids sorted by bytes and joined with ","; what the user dismisses.
    std::string key;
    std::string kind;               // "merge" or "promote"
    std::vector<Memory> memories;   // in the order of the ideas read
    std::vector<std::string> projects;  // distinct project names, sorted by bytes
};

// Ideas compared at most per call: the active ideas read, newest first.
inline constexpr int64_t SUGGESTION_IDEA_LIMIT = 5000;

// The words a suggestion compares: name and description only, lower-cased runs
// of letters and numbers of at least 3 characters (digits too), minus a short
// stop-word list of its own.
WordSet suggestion_words(const Memory& m);

// Groups of ideas that say much the same thing, as positions into `ideas`:
// ideas sharing at least 2 words and at least half of the larger word set are
// joined, transitively. Groups come by ascending root position, members
// ascending; single ideas are left out.
std::vector<std::vector<size_t>> consolidation_groups(const std::vector<Memory>& ideas);

// Merge and promote suggestions over the active ideas, minus the dismissed keys.
// Read-only.
Result<std::vector<Suggestion>> consolidation_suggestions(Database& db);
// The same over `active`, the list query_memories gives with only the limit
// SUGGESTION_IDEA_LIMIT set, for a caller that has read it already.
Result<std::vector<Suggestion>> consolidation_suggestions(Database& db, std::vector<Memory> active);
// The number of suggestions consolidation_suggestions gives, without reading the
// full records of their ideas.
Result<size_t> consolidation_suggestion_count(Database& db);

// ---------------------------------------------------------------------------
// Origin chat titles

// Chat id -> display title for every chat the ideas came from. Chats sharing a
// title get their local start time appended (" · YYYY-MM-DD HH:MM").
Result<std::unordered_map<std::string, std::string>> origin_chat_titles(Database& db,
                                                                         const std::vector<Memory>& ideas);

// ---------------------------------------------------------------------------
// Overview counts

struct Overview {
    std::vector<ProjectListEntry> projects;
    int64_t inbox = 0;                    // ideas with status new
    uint64_t suggestions = 0;             // consolidation suggestions
    int64_t memories = 0;                 // ideas not discarded
    int64_t global = 0;                   // accepted global ideas
    int64_t sessions_7d = 0;              // chats started in the last 7 days
    uint64_t cross_project_uses_7d = 0;   // distinct (project, idea) uses outside the idea's project
};

// Read-only; the first failing step's error is returned.
Result<Overview> build_overview(Database& db);

// ---------------------------------------------------------------------------
// Project records: the one JSON form of a project and of a project-list entry

// {"id", "root", "name", "private", "topics"}, in that order.
nlohmann::ordered_json project_record(const Project& p);
// The project record's keys, then "memories", "new_memories" and "last_seen_at"
// (null for a project never seen).
nlohmann::ordered_json project_list_entry_record(const ProjectListEntry& e);

}  // namespace noverra
