/*
 * Maps folders on disk to rows of the projects table and reads back the topics, idea counts and
 * links that belong to them. A working folder is first raised to its git root, the root's text is
 * looked up or inserted, and the row is then read with its topics. These steps normally run as
 * separate statements; when a row vanishes between two of them, the work is repeated under the
 * write lock. Links are undirected pairs, loaded whole and walked in memory, with private and
 * hidden projects kept out of the walk.
 */
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "noverra/db.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace fs = std::filesystem;

namespace {

// The path's components with empty and "." parts dropped; a leading "/" is kept.
std::vector<std::string> components(const std::string& p) {
    std::vector<std::string> out;
    // The leading "/" becomes a part of its own, so an absolute path never matches a relative one:
    // "/a//b/./c" gives "/", "a", "b", "c", while "a/b" gives "a", "b".
    if (!p.empty() && p.front() == '/') out.emplace_back("/");
    size_t i = 0;
    // The bound is inclusive: an empty path or a trailing "/" gives one last round at i == size,
    // whose empty part is dropped. After the last part j is the size, so i becomes size + 1 and
    // the loop ends.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        // A ".." part is kept like a name, so "a/../b" stays three parts long.
        if (!part.empty() && part != ".") out.push_back(std::move(part));
        i = j + 1;
    }
    return out;
}

std::optional<std::string> read_utf8_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit of ss, not the bad bit of in, so it passes here as an empty
    // string and is not taken for a read error.
    if (in.bad()) return std::nullopt;
    std::string s = ss.str();
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

std::string trim_ws(std::string_view s) { return trim_unicode(s); }

// The folder a .git file points at, when it is a linked worktree's main checkout.
std::optional<fs::path> worktree_main(const fs::path& folder, const fs::path& git_file) {
    auto text = read_utf8_file(git_file);
    if (!text) return std::nullopt;
    std::string t = trim_ws(*text);
    if (t.rfind("gitdir:", 0) != 0) return std::nullopt;
    std::string target = trim_ws(std::string_view(t).substr(7));
    // Only forward slashes are searched for below, so a path written with backslashes is brought
    // to the same form first.
    std::replace(target.begin(), target.end(), '\\', '/');
    // A relative gitdir is relative to the folder that holds the .git file.
    if (!target.empty() && target.front() != '/') target = (folder / target).lexically_normal().string();
    // A submodule's .git file points into "/.git/modules/" instead, finds no match here and yields
    // none, and find_git_root then keeps the submodule's own folder.
    size_t at = target.find("/.git/worktrees/");
    if (at == std::string::npos) return std::nullopt;
    // For "gitdir: /w/app/.git/worktrees/fix" the match is at 6, which leaves "/w/app".
    return fs::path(target.substr(0, at));
}

}  // namespace

// The form in which ensure_project stores and looks up a root. A native path may hold any bytes,
// while Statement::get_text refuses text that is not valid UTF-8.
std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

// Compares whole parts, so "/a/bc" is not within "/a/b", and a path is within itself. The size
// check keeps std::equal from reading past the end of a. The disk is not consulted: links and ".."
// are not resolved.
bool path_is_within(const fs::path& inner, const fs::path& outer) {
    auto a = components(inner.native());
    auto b = components(outer.native());
    if (b.size() > a.size()) return false;
    return std::equal(b.begin(), b.end(), a.begin());
}

// Climbs from start towards "/" and returns the nearest folder holding a .git entry, or the main
// checkout when that entry belongs to a linked worktree. When the climb reaches the home folder or
// runs out of parents, the result is start itself, not the last folder tried.
fs::path find_git_root(const fs::path& start) {
    auto home = home_dir();
    std::vector<std::string> home_parts;
    if (home) home_parts = components(home->native());
    std::string current = start.native();
    for (;;) {
        // Home is tested before its .git is looked for, so a repository kept in the home folder
        // does not claim every plain folder below it. Comparing parts makes a trailing "/"
        // irrelevant.
        if (home && components(current) == home_parts) return start;
        fs::path folder(current);
        fs::path g = folder / ".git";
        struct stat sb{};
        // stat follows symbolic links, so a .git that links to a directory counts as a directory.
        // An entry of another kind is passed over and the climb goes on.
        if (::stat(g.c_str(), &sb) == 0) {
            if (S_ISDIR(sb.st_mode)) return folder;
            if (S_ISREG(sb.st_mode)) {
                if (auto main = worktree_main(folder, g)) return *main;
                return folder;
            }
        }
        // Move to the parent: drop trailing separators, then the last component.
        while (current.size() > 1 && current.back() == '/') current.pop_back();
        size_t slash = current.rfind('/');
        // The parent of "/" would be "/" again, so without this exit the loop would never end.
        if (current == "/" || current.empty()) return start;
        // A relative path such as "src" has no further parent in its text, and it is not resolved
        // against the current folder.
        if (slash == std::string::npos) return start;
        // "/a" has its slash at 0 and needs "/" as parent, not an empty string; "/a/b" is cut at 2
        // and gives "/a".
        std::string parent = slash == 0 ? "/" : current.substr(0, slash);
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        current = parent;
    }
}

// Makes topics comparable: outer space is trimmed, letters are lowered and each inner space
// character becomes one "-". " Web App " gives "web-app", and two inner spaces give two dashes.
// Trimming comes first, or outer spaces would turn into dashes; blank input gives an empty string.
std::string normalize_topic(std::string_view topic) {
    std::string lowered = to_lower_full(trim_unicode(topic));
    std::string out;
    out.reserve(lowered.size());
    size_t i = 0;
    while (i < lowered.size()) {
        char32_t c = next_code_point(lowered, i);
        if (is_unicode_space(c))
            out += '-';
        else
            append_utf8(out, c);
    }
    return out;
}

// Returns the id for a root, inserting the row when there is none. The look-up comes first, so a
// known project costs one read and no write. Hidden projects are found too, as hidden_at is not
// tested.
Result<int64_t> ensure_project(Database& db, const fs::path& root) {
    std::string text = path_text(root);
    NV_TRY_ASSIGN(auto existing, db.query_int("SELECT id FROM projects WHERE root = ?1", text));
    if (existing) return *existing;
    // The last normal component, as a file name would be read; "/" and ".." have none.
    auto parts = components(text);
    // "/home/u/app" is named "app"; a root of "/" keeps its whole text as the name.
    std::string name = text;
    if (!parts.empty() && parts.back() != "/" && parts.back() != "..") name = parts.back();
    NV_TRY(db.execute("INSERT INTO projects (root, name, created_at) VALUES (?1, ?2, ?3) ON CONFLICT(root) DO NOTHING",
                      text, name, now_timestamp()));
    // Must directly follow the insert, since changes() tells about the latest write. After a
    // skipped insert last_insert_rowid() would still give the id of some earlier one.
    if (db.changes() > 0) return db.last_insert_rowid();
    // Another process (a second session starting in the same folder) created the
    // row between the look-up and the insert: that row is the project.
    NV_TRY_ASSIGN(auto raced, db.query_int("SELECT id FROM projects WHERE root = ?1", text));
    if (raced) return *raced;
    // And an import pruned that row, still empty, before the look-up: under the
    // write lock nothing can come between the look-up and the insert.
    if (!db.in_transaction()) return in_write_transaction(db, [&] { return ensure_project(db, root); });
    // Inside a transaction the step above is not taken again, so the function calls itself at most
    // once.
    return no_rows_error();
}

namespace {

// The project with this id, or none when it has no row.
Result<std::optional<Project>> find_project(Database& db, int64_t id) {
    Project p;
    p.id = id;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT root, name, private FROM projects WHERE id = ?1"));
        NV_TRY(st.bind(1, id));
        NV_TRY_ASSIGN(bool row, st.step());
        // A missing row is an empty optional and not an error, which lets project_context_for_dir
        // tell a pruned project from a failed read.
        if (!row) return std::optional<Project>();
        NV_TRY_ASSIGN(p.root, st.get_text(0));
        NV_TRY_ASSIGN(p.name, st.get_text(1));
        NV_TRY_ASSIGN(p.is_private, st.get_bool(2));
    }
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT topic FROM project_topics WHERE project_id = ?1 ORDER BY topic"));
    NV_TRY(st.bind(1, id));
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(std::string t, st.get_text(0));
        p.topics.push_back(std::move(t));
    }
    return std::optional<Project>(std::move(p));
}

}  // namespace

// Same read as find_project, but here a missing row is an error.
Result<Project> get_project(Database& db, int64_t id) {
    NV_TRY_ASSIGN(std::optional<Project> p, find_project(db, id));
    if (!p) return no_rows_error();
    return std::move(*p);
}

// Lists the projects that are not hidden, the latest seen first; one never seen is placed by its
// creation time.
Result<std::vector<ProjectListEntry>> list_projects(Database& db) {
    // Each project's ideas counted in one pass over the table: a look-up of the
    // status of every idea through the project index costs several times more.
    struct Counts {
        int64_t memories = 0, new_memories = 0;
    };
    std::unordered_map<int64_t, Counts> counts;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT project_id, status FROM memories"));
        for (;;) {
            NV_TRY_ASSIGN(bool more, st.step());
            if (!more) break;
            NV_TRY_ASSIGN(std::optional<int64_t> project, st.get_opt_int(0));
            // An idea without a project counts towards no entry.
            if (!project) continue;
            NV_TRY_ASSIGN(std::string status, st.get_text(1));
            Counts& c = counts[*project];
            // Each comparison adds 0 or 1: ideas that are new, pinned and archived give memories 2
            // and new_memories 1.
            c.memories += status != "archived";
            c.new_memories += status == "new";
        }
    }
    // The projects, then every topic in one read: the list takes three
    // statements whatever the number of projects.
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT id, last_seen_at, root, name, private FROM projects\n"
                                           "WHERE hidden_at IS NULL ORDER BY COALESCE(last_seen_at, created_at) DESC"));
    fs::path data = data_dir();
    std::vector<ProjectListEntry> out;
    std::unordered_map<int64_t, size_t> at;  // project id -> its entry
    for (;;) {
        NV_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        ProjectListEntry e;
        NV_TRY_ASSIGN(e.project.id, st.get_int(0));
        NV_TRY_ASSIGN(e.last_seen_at, st.get_opt_text(1));
        NV_TRY_ASSIGN(e.project.root, st.get_text(2));
        NV_TRY_ASSIGN(e.project.name, st.get_text(3));
        NV_TRY_ASSIGN(e.project.is_private, st.get_bool(4));
        // Roots inside the data folder are left out before the entry is indexed, so their topics
        // are dropped further down as well.
        if (path_is_within(e.project.root, data)) continue;
        if (auto c = counts.find(e.project.id); c != counts.end()) {
            e.memories = c->second.memories;
            e.new_memories = c->second.new_memories;
        }
        // The size before push_back is the index the entry is about to get. An index stays right
        // when the vector grows, where a pointer would not.
        at.emplace(e.project.id, out.size());
        out.push_back(std::move(e));
    }
    NV_TRY_ASSIGN(Statement topics, db.prepare("SELECT project_id, topic FROM project_topics ORDER BY project_id, topic"));
    for (;;) {
        NV_TRY_ASSIGN(bool more, topics.step());
        if (!more) break;
        NV_TRY_ASSIGN(int64_t project, topics.get_int(0));
        auto entry = at.find(project);
        // Hidden and left-out projects may still have topics, but they have no entry to receive
        // them.
        if (entry == at.end()) continue;
        NV_TRY_ASSIGN(std::string topic, topics.get_text(1));
        out[entry->second].project.topics.push_back(std::move(topic));
    }
    return out;
}

// Topics that are equal once normalized end up as one row, and blank ones are skipped. No
// transaction is opened here, so a caller that needs all or nothing has to hold one.
Status add_project_topics(Database& db, int64_t project_id, const std::vector<std::string>& topics) {
    NV_TRY_ASSIGN(Statement st, db.prepare("INSERT OR IGNORE INTO project_topics (project_id, topic) VALUES (?1, ?2)"));
    for (const auto& t : topics) {
        std::string n = normalize_topic(t);
        if (n.empty()) continue;
        NV_TRY(st.bind_all(project_id, n));
        NV_TRY(st.run());
    }
    return {};
}

Result<std::vector<std::pair<int64_t, int64_t>>> read_project_links(Database& db) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT a, b FROM project_links ORDER BY a, b"));
    std::vector<std::pair<int64_t, int64_t>> out;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(int64_t a, st.get_int(0));
        NV_TRY_ASSIGN(int64_t b, st.get_int(1));
        out.emplace_back(a, b);
    }
    return out;
}

// Returns every project reachable over links in any number of steps, without the project itself,
// sorted by name. A private or hidden project is neither listed nor passed through: with links 1-2
// and 2-3 and project 2 private, 1 does not reach 3.
Result<std::vector<std::pair<int64_t, std::string>>> connected_projects(Database& db, int64_t project_id) {
    std::map<int64_t, std::string> eligible;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT id, name FROM projects WHERE private = 0 AND hidden_at IS NULL"));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(int64_t id, st.get_int(0));
            NV_TRY_ASSIGN(std::string name, st.get_text(1));
            eligible.emplace(id, std::move(name));
        }
    }
    std::vector<std::pair<int64_t, std::string>> out;
    if (!eligible.count(project_id)) return out;
    NV_TRY_ASSIGN(auto links, read_project_links(db));
    // The start counts as reached from the outset, so a loop of links cannot put it on the stack
    // again; it is taken out after the walk.
    std::set<int64_t> reached{project_id};
    std::vector<int64_t> stack{project_id};
    while (!stack.empty()) {
        int64_t q = stack.back();
        stack.pop_back();
        for (auto [a, b] : links) {
            int64_t other;
            if (a == q)
                other = b;
            else if (b == q)
                other = a;
            else
                continue;
            // insert(...).second is true just the first time an id is seen, so each project is
            // stacked once and the walk ends even with cycles.
            if (eligible.count(other) && reached.insert(other).second) stack.push_back(other);
        }
    }
    reached.erase(project_id);
    std::vector<std::tuple<std::string, int64_t, std::string>> keyed;
    for (int64_t id : reached) keyed.emplace_back(to_lower_full(eligible[id]), id, eligible[id]);
    // Names that differ only in case compare equal on the first key; the id then settles their
    // order, so the list is the same on each call.
    std::sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        if (std::get<0>(x) != std::get<0>(y)) return std::get<0>(x) < std::get<0>(y);
        return std::get<1>(x) < std::get<1>(y);
    });
    for (auto& [lower, id, name] : keyed) out.emplace_back(id, std::move(name));
    return out;
}

// A share row alone is not enough. The state that add_shares checked may have changed since, so
// status, scope and the private flag are tested again on every read.
Result<std::vector<Memory>> memories_shared_into(Database& db, int64_t project_id) {
    return query_memories(db,
                          "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM "\n"
                          "         WHERE m.id IN (SELECT memory_id FROM memory_shares WHERE project_id IS ?1)"
                          " AND m.status IN ('reviewed', 'pinned') AND m.scope != 'global'\n"
                          "           AND COALESCE(p.private, 0) = 0\n"
                          "         ORDER BY m.updated_at DESC",
                          project_id);
}

}  // namespace noverra

namespace noverra {

Result<Project> project_context_for_dir(Database& db, const std::filesystem::path& dir) {
    std::filesystem::path root = find_git_root(dir);
    NV_TRY_ASSIGN(int64_t id, ensure_project(db, root));
    NV_TRY_ASSIGN(std::optional<Project> project, find_project(db, id));
    if (project) return std::move(*project);
    // An import pruned the project, still empty, right after the look-up. Under
    // the write lock the look-up and the read see the same row.
    return in_write_transaction(db, [&]() -> Result<Project> {
        // The pruned row's id is no longer valid; this call may insert a new row, and the read
        // must use the id it returns.
        NV_TRY_ASSIGN(int64_t live, ensure_project(db, root));
        return get_project(db, live);
    });
}

// No sync trigger watches last_seen_at, so a visit reorders list_projects without marking the
// project as changed. An id with no row updates nothing and still succeeds.
Status touch_project(Database& db, int64_t project_id) {
    return db.execute("UPDATE projects SET last_seen_at = ?1 WHERE id = ?2", now_timestamp(), project_id);
}

Result<Database> open_store() { return open_database(data_dir()); }

}  // namespace noverra
