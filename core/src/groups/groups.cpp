/*
 * Sorts linked projects into numbered groups and stores them. Links are kept as undirected pairs,
 * smaller id first. Recomputing joins the links between visible projects into connected
 * components, matches each component against the groups stored last time so that numbers and names
 * survive changes, and then rewrites the group table in one transaction. Connecting or
 * disconnecting changes only the links and the event log, so stored groups follow a link change
 * only after the next recompute.
 */
#include "noverra/groups.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "noverra/db.hpp"

namespace noverra {

namespace {

// Gives the same text for either argument order: (7, 3) and (3, 7) both become "3,7".
std::string pair_detail(int64_t a, int64_t b) {
    return std::to_string(std::min(a, b)) + "," + std::to_string(std::max(a, b));
}

// A decimal integer with an optional sign and nothing else, within 64 bits.
std::optional<int64_t> parse_id_piece(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive.
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests for overflow before it can happen. With v at -922337203685477580, a digit 8 still
        // fits and reaches INT64_MIN exactly, while a 9 is refused.
        if (v < (INT64_MIN + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!negative) {
        // The magnitude of INT64_MIN has no positive counterpart, so it is accepted only with a
        // minus sign.
        if (v == INT64_MIN) return std::nullopt;
        v = -v;
    }
    return v;
}

// Writes the list format that recompute_groups reads back, such as "3,7,12"; an empty list gives
// empty text.
std::string join_ids(const std::vector<int64_t>& ids) {
    std::string out;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out;
}

// Root of x with the path compressed; an id outside the map is its own root.
int64_t find_root(std::map<int64_t, int64_t>& parent, int64_t x) {
    int64_t r = x;
    for (;;) {
        auto it = parent.find(r);
        if (it == parent.end() || it->second == r) break;
        r = it->second;
    }
    // The second pass points every id on the way straight at the root: with 5 -> 3 -> 1, both 5
    // and 3 end up pointing at 1. An x outside the map equals r, so the lookup here cannot miss.
    while (x != r) {
        auto it = parent.find(x);
        int64_t next = it->second;
        it->second = r;
        x = next;
    }
    return r;
}

// A row of project_groups as the previous recompute left it, with its ids in a set so that
// overlaps can be counted by lookup.
struct StoredGroup {
    int64_t number = 0;
    std::optional<std::string> name;
    std::set<int64_t> ids;
};

}  // namespace

// An unknown id is an error, not "not private", so callers also get an existence check from this.
Result<bool> is_project_private(Database& db, int64_t id) {
    NV_TRY_ASSIGN(auto flag, db.query_int("SELECT private FROM projects WHERE id = ?1", id));
    if (!flag) return Error("project " + std::to_string(id) + " not found");
    return *flag != 0;
}

Status connect_projects(Database& db, int64_t a, int64_t b) {
    if (a == b) return Error("a project cannot be connected to itself");
    // Both ends must exist and be shared before anything is written.
    for (int64_t id : {a, b}) {
        NV_TRY_ASSIGN(bool is_private, is_project_private(db, id));
        if (is_private) return Error("a private project cannot be connected: make it shared first");
    }
    // Smaller id first gives each pair a single form, which disconnect_projects relies on to find
    // the row whichever way round it is called.
    NV_TRY(db.execute("INSERT OR IGNORE INTO project_links (a, b, created_at) VALUES (?1, ?2, ?3)",
                      std::min(a, b), std::max(a, b), now_timestamp()));
    return log_event(db, "linked", EventFields{.project_id = a, .detail = pair_detail(a, b)});
}

Status disconnect_projects(Database& db, int64_t a, int64_t b) {
    NV_TRY(db.execute("DELETE FROM project_links WHERE a = ?1 AND b = ?2", std::min(a, b), std::max(a, b)));
    // Removing a link that does not exist succeeds quietly and leaves no event.
    if (db.changes() == 0) return {};
    return log_event(db, "unlinked", EventFields{.project_id = a, .detail = pair_detail(a, b)});
}

// Rebuilds all groups from the current links, stores them and returns them ordered by number.
// Everything is worked out in memory first, so an error while reading leaves the table as it was.
Result<std::vector<ProjectGroup>> recompute_groups(Database& db) {
    std::set<int64_t> visible;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT id FROM projects WHERE hidden_at IS NULL"));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(int64_t id, st.get_int(0));
            visible.insert(id);
        }
    }
    NV_TRY_ASSIGN(auto links, read_project_links(db));

    // Union-find where the smaller root always wins, so a component's root is its smallest id.
    std::map<int64_t, int64_t> parent;
    for (auto [a, b] : links) {
        // A link with a hidden end is passed over but not deleted, so it counts again once the
        // project is visible. With links 1-2 and 2-3, hiding 2 leaves 1 and 3 ungrouped.
        if (!visible.count(a) || !visible.count(b)) continue;
        parent.try_emplace(a, a);
        parent.try_emplace(b, b);
        int64_t ra = find_root(parent, a);
        int64_t rb = find_root(parent, b);
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
    std::map<int64_t, std::vector<int64_t>> by_root;
    // find_root changes only the mapped values and adds no keys, so the iteration over parent
    // stays valid.
    for (const auto& entry : parent) by_root[find_root(parent, entry.first)].push_back(entry.first);
    std::vector<std::vector<int64_t>> components;
    for (auto& [root_id, members] : by_root) {
        // Ascending order matters later: front() becomes the group's anchor, its smallest id.
        std::sort(members.begin(), members.end());
        if (members.size() > 1) components.push_back(std::move(members));
    }

    std::vector<StoredGroup> stored;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT number, name, projects FROM project_groups"));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            StoredGroup g;
            NV_TRY_ASSIGN(g.number, st.get_int(0));
            NV_TRY_ASSIGN(g.name, st.get_opt_text(1));
            NV_TRY_ASSIGN(std::string text, st.get_text(2));
            size_t start = 0;
            for (;;) {
                size_t comma = text.find(',', start);
                std::string_view piece = std::string_view(text).substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start);
                // Pieces that are not ids are dropped, so "3,x,9" gives {3, 9}. Empty text gives
                // one empty piece and therefore no ids.
                if (auto id = parse_id_piece(piece)) g.ids.insert(*id);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            stored.push_back(std::move(g));
        }
    }

    // One possible inheritance: the component and stored group, as indexes, and how many projects
    // they share.
    struct Candidate {
        size_t component, group;
        size_t overlap;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < components.size(); ++i) {
        for (size_t j = 0; j < stored.size(); ++j) {
            size_t overlap = 0;
            for (int64_t id : components[i]) overlap += stored[j].ids.count(id);
            if (overlap > 0) candidates.push_back({i, j, overlap});
        }
    }
    // Largest overlap first, then named groups before unnamed ones, then the lower number. The
    // sort is stable, so remaining ties keep component order. If {1,2,3,4} splits into {1,2} and
    // {3,4}, both share two projects with it, and {1,2} comes first and keeps the number and name.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& x, const Candidate& y) {
        if (x.overlap != y.overlap) return x.overlap > y.overlap;
        bool xn = stored[x.group].name.has_value(), yn = stored[y.group].name.has_value();
        if (xn != yn) return xn;
        return stored[x.group].number < stored[y.group].number;
    });
    std::vector<std::optional<size_t>> inherited(components.size());
    std::vector<bool> given(stored.size(), false);
    for (const auto& c : candidates) {
        // Each component takes at most one stored group and each stored group goes to at most one
        // component. When two groups merge, the better match passes on its number and name, and
        // the other's are given up.
        if (inherited[c.component] || given[c.group]) continue;
        inherited[c.component] = c.group;
        given[c.group] = true;
    }

    std::vector<ProjectGroup> groups;
    std::set<int64_t> used_numbers;
    // Inherited numbers are all reserved before any new one is handed out; otherwise a new group
    // could take a number that a later component inherits.
    for (size_t i = 0; i < components.size(); ++i) {
        if (!inherited[i]) continue;
        const StoredGroup& s = stored[*inherited[i]];
        groups.push_back(ProjectGroup{components[i].front(), components[i], s.number, s.name});
        used_numbers.insert(s.number);
    }
    for (size_t i = 0; i < components.size(); ++i) {
        if (inherited[i]) continue;
        // The lowest free number is used: with 1 and 3 inherited, new groups get 2 and then 4.
        // Numbers of groups that vanished are free again.
        int64_t n = 1;
        while (used_numbers.count(n)) ++n;
        groups.push_back(ProjectGroup{components[i].front(), components[i], n, std::nullopt});
        used_numbers.insert(n);
    }

    NV_TRY(db.exec("BEGIN"));
    // The insert statement lives only inside this lambda, so it is gone before the commit or
    // rollback below.
    auto write = [&]() -> Status {
        NV_TRY(db.exec("DELETE FROM project_groups"));
        NV_TRY_ASSIGN(Statement ins,
                      db.prepare("INSERT INTO project_groups (anchor, number, name, projects) VALUES (?1, ?2, ?3, ?4)"));
        for (const auto& g : groups) {
            ins.reset();
            NV_TRY(ins.bind_all(g.anchor, g.number, g.name, join_ids(g.projects)));
            NV_TRY(ins.run());
        }
        return {};
    };
    if (Status st = write(); !st) {
        (void)db.exec("ROLLBACK");
        return std::move(st).error();
    }
    NV_TRY(commit_or_rollback(db));

    std::stable_sort(groups.begin(), groups.end(),
                     [](const ProjectGroup& x, const ProjectGroup& y) { return x.number < y.number; });
    return groups;
}

// An unnamed group still has a "name" key, holding null.
nlohmann::ordered_json to_json(const ProjectGroup& g) {
    nlohmann::ordered_json j;
    j["anchor"] = g.anchor;
    j["projects"] = g.projects;
    j["number"] = g.number;
    j["name"] = g.name ? nlohmann::ordered_json(*g.name) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace noverra
