// One tools/call: the project and chat of the call, the arguments, the tool,
// its event and the text Claude reads.

#include <algorithm>
#include <set>

#include "noverra/chats.hpp"
#include "noverra/mcp.hpp"
#include "noverra/mnem.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

namespace noverra {

using json = nlohmann::json;

namespace {

// Runs one tool call and produces its answer as text. mcp_call_tool finds the project of the
// working folder and the current chat, puts both into a ToolContext with the database, and picks a
// handler by the tool's name. A handler takes its arguments from the JSON, leaves the work to the
// shared memory, project or chat functions, and words the result. Errors travel back through
// NV_TRY as the call's result. Several handlers dereference tc.project without a check, which
// holds because mcp_call_tool fills it before any of them runs.
std::string replace_first(std::string text, std::string_view what, std::string_view with) {
    size_t at = text.find(what);
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

Result<std::string> tool_search(const ToolContext& tc, const json& args) {
    SearchRequest req;
    req.query = tool_arg_opt_str(args, "query").value_or("");
    req.within = tool_arg_opt_str(args, "within").value_or("all");
    req.type = tool_arg_opt_str(args, "type");
    req.limit = tool_arg_count(args, "limit").value_or(10);
    // Proposed ideas are left out here, in line with what tool_save tells the user: they reach
    // searches once accepted.
    req.include_proposed = false;
    NV_TRY_ASSIGN(auto hits, search_memories(tc, req));

    std::vector<std::string> ids;
    for (const auto& h : hits) ids.push_back(h.memory.id);
    {
        // A log line: losing it in a power cut costs nothing, waiting for the disk costs every search.
        RelaxedSync relaxed(tc.db);
        // Logged before the check for no hits, so a search that found nothing leaves an event too,
        // with an empty detail. A failure to log fails the search.
        NV_TRY(log_event(tc.db, "searched",
                         {.project_id = tc.project->id, .session_id = tc.session, .detail = join(ids, ",")}));
    }
    if (hits.empty()) return std::string("No memories found.");

    NV_TRY_ASSIGN(auto connected, connected_projects(tc.db, tc.project->id));
    NV_TRY_ASSIGN(auto shared, memories_shared_into(tc.db, tc.project->id));
    // Both lists become sets of ids so that each hit below is checked by a lookup instead of a
    // walk through the lists.
    std::set<int64_t> connected_ids;
    for (const auto& c : connected) connected_ids.insert(c.first);
    std::set<std::string> shared_ids;
    for (const auto& m : shared) shared_ids.insert(m.id);

    std::string text = std::to_string(hits.size()) + " result(s):\n";
    for (const auto& h : hits) {
        const Memory& m = h.memory;
        std::string line = memory_line(m, &*tc.project);
        // A shared memory is labelled as shared even if its project is connected as well. The
        // label goes inside the brackets that memory_line wrote: "[type, where]:" becomes "[type,
        // where, shared with this project]:".
        if (shared_ids.count(m.id)) {
            line = replace_first(std::move(line), "]:", ", shared with this project]:");
        } else if (m.scope != "global" && m.project_id && connected_ids.count(*m.project_id)) {
            line = replace_first(std::move(line), "]:", ", connected project]:");
        }
        text += line;
        if (h.snippet && !trim_unicode(*h.snippet).empty()) {
            std::string snippet = *h.snippet;
            // Newlines become spaces so that a snippet stays on the one indented line below its
            // hit.
            for (char& c : snippet)
                if (c == '\n') c = ' ';
            text += "  " + snippet + "\n";
        }
    }
    return text;
}

// The memory that is printed comes from mark_memory_used, so reading one in full also goes through
// the marking, and a failure there means no text is returned.
Result<std::string> tool_get(const ToolContext& tc, const json& args) {
    NV_TRY_ASSIGN(std::string id, tool_arg_str(args, "id"));
    NV_TRY_ASSIGN(Memory m, mark_memory_used(tc, id));
    return memory_full_text(m);
}

// Saves an idea, either for the current chat or, when the chat argument is given, on behalf of
// that other chat and its project. A blank chat argument counts as not given.
Result<std::string> tool_save(const ToolContext& tc, const json& args) {
    auto chat = tool_arg_opt_str(args, "chat");
    std::optional<ToolContext> other;
    if (chat && !trim_unicode(*chat).empty()) {
        std::string chat_id = trim_unicode(*chat);
        // The result has two layers: the outer one is missing when the lookup yields no chat, the
        // inner one when the chat is there but belongs to no project. Each gets its own message,
        // and **project_id below needs both checks first.
        auto project_id = session_project(tc.db, chat_id);
        if (!project_id) return Error("No chat with id " + *chat + ". Use mnem_chats_pending to find ids.");
        if (!*project_id) return Error("chat " + *chat + " has no project");
        NV_TRY_ASSIGN(Project project, get_project(tc.db, **project_id));
        other.emplace(ToolContext{std::move(project), chat_id, tc.db});
    }
    // From here on use ctx, not tc, or the idea would be saved under the calling chat's project.
    // ctx refers to other when that is set, so other has to stay alive until the end of the
    // function.
    const ToolContext& ctx = other ? *other : tc;

    SaveRequest req;
    NV_TRY_ASSIGN(req.name, tool_arg_str(args, "name"));
    NV_TRY_ASSIGN(req.description, tool_arg_str(args, "description"));
    NV_TRY_ASSIGN(req.body, tool_arg_str(args, "body"));
    NV_TRY_ASSIGN(req.type, tool_arg_str(args, "type"));
    NV_TRY_ASSIGN(req.scope, tool_arg_str(args, "scope"));
    req.topic = tool_arg_opt_str(args, "topic");
    req.asked = tool_arg_flag(args, "asked");
    NV_TRY_ASSIGN(SaveOutcome outcome, save_memory(ctx, req));

    const Memory& m = outcome.memory;
    std::string text;
    // The text follows the status that save_memory returned, not the asked flag that was sent.
    if (m.status == "new")
        text = "Saved " + m.id + " as " + scope_label(m) +
               ". It is a proposed idea: it reaches briefings and searches once the user accepts it on the Noverra "
               "map.\n";
    else
        text = "Saved " + m.id + " as " + scope_label(m) +
               ", accepted because the user asked for it: it reaches briefings and searches now.\n";
    // Similar memories do not stop the save. The new one is already stored by now, so the hint
    // names its id as the one to forget after a merge.
    if (!outcome.similar.empty()) {
        text += "\nPossibly related memories. If one already states this fact, merge into it with mnem_update and "
                "then mnem_forget " +
                m.id + ":\n";
        for (const auto& s : outcome.similar) text += memory_line(s, ctx.project ? &*ctx.project : nullptr);
    }
    return text;
}

Result<std::string> tool_update(const ToolContext& tc, const json& args) {
    NV_TRY_ASSIGN(std::string id, tool_arg_str(args, "id"));
    // Only the id is required. Fields that were not given stay empty optionals, which tells them
    // apart from fields given as empty text.
    Edit req;
    req.name = tool_arg_opt_str(args, "name");
    req.description = tool_arg_opt_str(args, "description");
    req.body = tool_arg_opt_str(args, "body");
    req.type = tool_arg_opt_str(args, "type");
    req.scope = tool_arg_opt_str(args, "scope");
    req.topic = tool_arg_opt_str(args, "topic");
    NV_TRY_ASSIGN(Memory m, update_memory(tc, id, req));
    return "Updated " + m.id + " (" + scope_label(m) + "). The previous text was kept as a version.";
}

Result<std::string> tool_forget(const ToolContext& tc, const json& args) {
    NV_TRY_ASSIGN(std::string id, tool_arg_str(args, "id"));
    auto reason = tool_arg_opt_str(args, "reason");
    NV_TRY_ASSIGN(Memory m, forget_memory(tc, id, reason));
    return "Archived " + m.id + " (" + m.name + "). The user can restore it from the dashboard.";
}

Result<std::string> tool_projects(const ToolContext& tc) {
    NV_TRY_ASSIGN(auto list, list_projects(tc.db));
    if (list.empty()) return std::string("No projects yet.");
    std::string text;
    for (const auto& e : list) {
        const Project& p = e.project;
        bool current = p.id == tc.project->id;
        // Another project that is private shows its name only: the continue skips its memory
        // count, topics, last session and folder. The current project is listed in full even when
        // private.
        if (p.is_private && !current) {
            text += "- " + p.name + " (private)\n";
            continue;
        }
        text += "- " + p.name + (current ? " (current)" : "") + ": " + std::to_string(e.memories) + " memories";
        if (!p.topics.empty()) text += ", topics: " + join(p.topics, ", ");
        // The first ten characters of a timestamp such as "2030-01-31T12:34:56Z" are its date.
        if (e.last_seen_at) text += ", last session " + take_chars(*e.last_seen_at, 10);
        text += " \xE2\x80\x94 " + p.root + "\n";
    }
    return text;
}

Result<std::string> tool_chats_pending(const ToolContext& tc, const json& args) {
    // A missing limit becomes 50, 0 becomes 1 and 500 becomes 200.
    uint64_t limit = std::clamp<uint64_t>(tool_arg_count(args, "limit").value_or(50), 1, 200);
    auto project = tool_arg_opt_str(args, "project");
    NV_TRY_ASSIGN(PendingChats pending, pending_chats(tc.db, project, limit, PendingMode::Pending));
    if (pending.chats.empty()) return std::string("Every chat already has ideas.");
    // The first number is the total, the second what this answer lists, so with 120 pending and a
    // limit of 50 the reader can see that more remain.
    std::string text = std::to_string(pending.total) + " chat(s) without ideas; showing " +
                       std::to_string(pending.chats.size()) + ":\n";
    for (const auto& c : pending.chats) {
        text += "- " + c.id + " | " + c.title + " | project " + c.project +
                (c.is_private ? " (private: save with scope project only)" : "") + " | last active " +
                take_chars(c.last_active_at, 10) + " | " + std::to_string(c.size_kb) + " KB";
        if (c.repeats > 0) text += " | " + std::to_string(c.repeats) + " more chats with this title skipped";
        text += "\n";
    }
    return text;
}

Result<std::string> tool_chat_read(const ToolContext& tc, const json& args) {
    NV_TRY_ASSIGN(std::string chat, tool_arg_str(args, "chat"));
    // Pages count from 1, so a missing page and page 0 both mean the first one.
    uint64_t page = std::max<uint64_t>(tool_arg_count(args, "page").value_or(1), 1);
    std::string id = trim_unicode(chat);
    NV_TRY_ASSIGN(std::string path, chat_transcript_path(tc.db, id));
    NV_TRY_ASSIGN(ChatPage cp, read_chat_page(path, page));
    // The page number shown is capped at the last page: asking for page 9 of 4 prints "page 4 of
    // 4".
    return "Chat " + id + " \xE2\x80\x94 page " + std::to_string(std::min(page, cp.pages)) + " of " +
           std::to_string(cp.pages) + "\n\n" + cp.text;
}

Result<std::string> tool_set_topics(const ToolContext& tc, const json& args) {
    // Replaces the project's whole topic list with the given one. An empty array is accepted and
    // clears the list, and the answer then says "none". Items that are not strings are skipped
    // without an error.
    auto it = args.is_object() ? args.find("topics") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_array()) return Error("missing required argument: topics");
    std::vector<std::string> topics;
    for (const auto& item : *it)
        if (item.is_string()) topics.push_back(item.get<std::string>());

    // One transaction: a failure never leaves the project without its old topics.
    // The project is looked up again inside it: one still without ideas or chats
    // may have been pruned by an import since the call began.
    NV_TRY_ASSIGN(Project project, in_write_transaction(tc.db, [&]() -> Result<Project> {
        // Use this id below instead of tc.project->id: if the project was pruned and made again,
        // the two can differ.
        NV_TRY_ASSIGN(int64_t project_id, ensure_project(tc.db, std::filesystem::path(tc.project->root)));
        NV_TRY(tc.db.execute("DELETE FROM project_topics WHERE project_id = ?1", project_id));
        NV_TRY(add_project_topics(tc.db, project_id, topics));
        // Read back after the insert, so the event and the answer show the topics as stored, not
        // as they were sent.
        NV_TRY_ASSIGN(Project p, get_project(tc.db, project_id));
        NV_TRY(log_event(tc.db, "topics_set",
                         {.project_id = project_id, .session_id = tc.session, .detail = join(p.topics, ",")}));
        return p;
    }));
    return "Topics of " + project.name + ": " + (project.topics.empty() ? std::string("none") : join(project.topics, ", "));
}

}  // namespace

// Tries three sources in order: the session recorded for the process id in CLAUDE_PID, the session
// id in CLAUDE_CODE_SESSION_ID, and last the newest session of the project that is still open and
// has a briefing. An empty optional is a normal result and means that no chat was found; only a
// failed query is an error.
Result<std::optional<std::string>> resolve_current_chat(Database& db, int64_t project_id) {
    if (auto pid_text = env_var("CLAUDE_PID"); pid_text && is_valid_utf8(*pid_text)) {
        if (auto pid = parse_i64(*pid_text)) {
            // Several sessions can carry the same process id, since systems reuse them, so the
            // latest start wins. With no match the next source is tried.
            NV_TRY_ASSIGN(auto id, db.query_text(
                                       "SELECT id FROM sessions WHERE claude_pid = ?1 ORDER BY started_at DESC LIMIT 1",
                                       *pid));
            if (id) return id;
        }
    }
    // This id is returned as given, without looking it up in the sessions table.
    if (auto sid = env_var("CLAUDE_CODE_SESSION_ID"); sid && is_valid_utf8(*sid) && !trim_unicode(*sid).empty())
        return std::optional<std::string>(*sid);
    // A guess by project: with two open chats in the same project, the one that started later is
    // taken.
    return db.query_text(
        "SELECT id FROM sessions WHERE project_id = ?1 AND ended_at IS NULL AND briefing_tokens IS NOT NULL\n"
        "             ORDER BY started_at DESC LIMIT 1",
        project_id);
}

// Writes the one-line form used in lists. tool_search inserts its labels at the "]:" written here,
// so a change to that pattern would make them vanish without an error.
std::string memory_line(const Memory& m, const Project* current) {
    std::string where;
    // A project memory is named by its origin unless it is known to belong to the current project.
    // A null current or a memory without a project id therefore also gives "from project", with
    // "?" when the name is missing.
    if (m.scope == "project" && (!current || !m.project_id || *m.project_id != current->id))
        where = "from project " + m.project_name.value_or("?");
    else
        where = scope_label(m);
    return "- " + m.name + " (" + m.id + ") [" + m.type + ", " + where +
           (m.status == "new" ? ", proposed: not accepted yet" : "") + "]: " + m.description + "\n";
}

// The count shown is use_count + 1, so a stored count of 0 reads as "used 1 times".
std::string memory_full_text(const Memory& m) {
    return "# " + m.name + "\nid: " + m.id + " | type: " + m.type + " | scope: " + scope_label(m) +
           " | origin project: " + m.project_name.value_or("-") + " | status: " + m.status + " | author: " +
           m.author + " | created: " + m.created_at + " | updated: " + m.updated_at + " | used " +
           std::to_string(m.use_count + 1) + " times\n" + m.description + "\n\n" + m.body;
}

Result<std::string> mcp_call_tool(McpContext& ctx, std::string_view name, const json& args) {
    // Project and chat are resolved before the name is looked at, so a failure here is reported
    // first, even for an unknown tool.
    NV_TRY_ASSIGN(Project project, project_context_for_dir(ctx.db, ctx.project_dir));
    NV_TRY_ASSIGN(auto chat, resolve_current_chat(ctx.db, project.id));
    ToolContext tc{std::move(project), std::move(chat), ctx.db};

    if (name == "mnem_search") return tool_search(tc, args);
    if (name == "mnem_get") return tool_get(tc, args);
    if (name == "mnem_save") return tool_save(tc, args);
    if (name == "mnem_update") return tool_update(tc, args);
    if (name == "mnem_forget") return tool_forget(tc, args);
    if (name == "mnem_projects") return tool_projects(tc);
    if (name == "mnem_chats_pending") return tool_chats_pending(tc, args);
    if (name == "mnem_chat_read") return tool_chat_read(tc, args);
    if (name == "mnem_set_topics") return tool_set_topics(tc, args);
    // Names must match exactly. A new tool needs its own line above, or its calls end in this
    // error.
    return Error("unknown tool: " + std::string(name));
}

}  // namespace noverra
