// Links between projects and the numbered, named groups they form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// Links

// Links the two projects (stored once, smaller id first) and logs "linked".
// Refuses a project linked to itself and private or unknown projects.
Status connect_projects(Database& db, int64_t a, int64_t b);
// Removes the link of the pair, if any; logs "unlinked" only when a row went.
Status disconnect_projects(Database& db, int64_t a, int64_t b);
// The project's private flag; "project {id} not found" when it does not exist.
Result<bool> is_project_private(Database& db, int64_t id);

// ---------------------------------------------------------------------------
// Groups

struct ProjectGroup {
    int64_t anchor = 0;             // smallest project id of the group
    std::vector<int64_t> projects;  // ascending, at least two
    int64_t number = 0;
    std::optional<std::string> name;
};

// Computes the groups of linked, visible projects afresh, carries stored numbers and
// names over to the groups that keep most of their projects, and rewrites
// project_groups. Sorted by number.
Result<std::vector<ProjectGroup>> recompute_groups(Database& db);

// {"anchor", "projects", "number", "name"} in that order; an absent name is null.
nlohmann::ordered_json to_json(const ProjectGroup& g);

}  // namespace noverra
