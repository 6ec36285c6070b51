// Project names, topics and privacy, dismissed suggestions, and the links and
// groups the user draws on the map.
#include <algorithm>
#include <utility>
#include <vector>

#include "commands/bodies.hpp"
#include "commands/views_records.hpp"
#include "noverra/chats.hpp"
#include "noverra/db.hpp"
#include "noverra/groups.hpp"
#include "noverra/text.hpp"

namespace noverra::app {

namespace {

constexpr size_t GROUP_NAME_CHARS = 60;

Json link_json(std::pair<int64_t, int64_t> link) { return Json::array({link.first, link.second}); }

}  // namespace

// ---------------------------------------------------------------------------
// Projects

Result<Json> cmd_rename_project(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t id, arg_i64(args, "id"));
    NV_TRY_ASSIGN(std::string name, arg_text(args, "name"));
    std::string trimmed = trim_unicode(name);
    if (trimmed.empty()) return Error("name is required");
    Database& db = *ctx.db;
    NV_TRY(db.execute("UPDATE projects SET name = ?1 WHERE id = ?2", trimmed, id));
    NV_TRY_ASSIGN(Project p, get_project(db, id));
    return project_record(p);
}

// The deletion and the insertions are separate statements: a failure part way
// leaves the topics inserted before it, and another writer (Claude's topic tool)
// may land in between.
Result<Json> cmd_set_project_topics(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t id, arg_i64(args, "id"));
    NV_TRY_ASSIGN(std::vector<std::string> topics, arg_texts(args, "topics"));
    Database& db = *ctx.db;
    NV_TRY(db.execute("DELETE FROM project_topics WHERE project_id = ?1", id));
    NV_TRY(add_project_topics(db, id, topics));
    NV_TRY_ASSIGN(Project p, get_project(db, id));
    return project_record(p);
}

Result<Json> cmd_set_project_private(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t id, arg_i64(args, "id"));
    NV_TRY_ASSIGN(bool is_private, arg_bool(args, "private"));
    Database& db = *ctx.db;
    NV_TRY(db.execute("UPDATE projects SET private = ?1 WHERE id = ?2", is_private, id));
    // Logged also when the flag already had the value; but an id that names no
    // project gets no event, since the command then fails.
    if (db.changes() > 0)
        NV_TRY(log_event(db, is_private ? "made_private" : "made_shared", EventFields{.project_id = id}));
    NV_TRY_ASSIGN(Project p, get_project(db, id));
    return project_record(p);
}

Result<Json> cmd_dismiss_suggestion(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string key, arg_text(args, "key"));
    NV_TRY(ctx.db->execute("INSERT OR REPLACE INTO dismissed_suggestions (key, dismissed_at) VALUES (?1, ?2)", key,
                           now_timestamp()));
    return Json(nullptr);
}

// ---------------------------------------------------------------------------
// Links and groups

Result<Json> cmd_link_projects(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t a, arg_i64(args, "a"));
    NV_TRY_ASSIGN(int64_t b, arg_i64(args, "b"));
    NV_TRY(connect_projects(*ctx.db, a, b));
    return Json(nullptr);
}

Result<Json> cmd_unlink_projects(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t a, arg_i64(args, "a"));
    NV_TRY_ASSIGN(int64_t b, arg_i64(args, "b"));
    NV_TRY(disconnect_projects(*ctx.db, a, b));
    return Json(nullptr);
}

// Takes the project out of its group and links its former partners to the
// smallest of them, so that they stay one group. Not one transaction: the links
// removed before a failure stay removed, and partners that cannot be linked (a
// private one) are passed over.
Result<Json> cmd_leave_group(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t id, arg_i64(args, "id"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(auto links, read_project_links(db));
    std::vector<std::pair<int64_t, int64_t>> own;
    std::vector<int64_t> partners;  // ascending, from the order of the links
    for (auto link : links) {
        if (link.first != id && link.second != id) continue;
        own.push_back(link);
        partners.push_back(link.first == id ? link.second : link.first);
    }
    Json removed = Json::array();
    Json added = Json::array();
    for (auto [a, b] : own) {
        NV_TRY(disconnect_projects(db, a, b));
        removed.push_back(link_json({a, b}));
    }
    if (!partners.empty()) {
        NV_TRY_ASSIGN(auto now, read_project_links(db));
        int64_t first = partners.front();
        for (size_t i = 1; i < partners.size(); ++i) {
            std::pair<int64_t, int64_t> pair{std::min(first, partners[i]), std::max(first, partners[i])};
            if (std::find(now.begin(), now.end(), pair) != now.end()) continue;
            if (connect_projects(db, pair.first, pair.second)) added.push_back(link_json(pair));
        }
    }
    Json out;
    out["removed"] = std::move(removed);
    out["added"] = std::move(added);
    return out;
}

Result<Json> cmd_rename_group(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(int64_t project, arg_i64(args, "project"));
    NV_TRY_ASSIGN(std::string name, arg_text(args, "name"));
    Database& db = *ctx.db;
    NV_TRY_ASSIGN(std::vector<ProjectGroup> groups, recompute_groups(db));
    auto group = std::find_if(groups.begin(), groups.end(), [&](const ProjectGroup& g) {
        return std::find(g.projects.begin(), g.projects.end(), project) != g.projects.end();
    });
    if (group == groups.end())
        return Error("project " + std::to_string(project) + " is not in a group: connect it to another project first");
    std::string trimmed = trim_unicode(name);
    std::optional<std::string> new_name;
    if (!trimmed.empty()) new_name = take_chars(trimmed, GROUP_NAME_CHARS);
    NV_TRY(db.execute("UPDATE project_groups SET name = ?1 WHERE anchor = ?2", new_name, group->anchor));
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT name FROM project_groups WHERE anchor = ?1"));
    NV_TRY(st.bind(1, group->anchor));
    NV_TRY_ASSIGN(bool row, st.step());
    group->name.reset();
    if (row) {
        NV_TRY_ASSIGN(group->name, st.get_opt_text(0));
    }
    return to_json(*group);
}

}  // namespace noverra::app
