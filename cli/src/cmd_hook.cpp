#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "hook.hpp"
#include "noverra/briefing.hpp"
#include "noverra/import.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

namespace noverra::cli {

namespace {

using nlohmann::json;

const char* const PRE_COMPACT_TEXT =
    "In addition to the usual summary, end it with a section titled \"Pending for Noverra\" that lists durable "
    "lessons from this conversation that were NOT already saved with mnem_save: corrections or preferences the user "
    "stated, decisions about the project, and fixes worth reusing in other projects. For each, give a one-line "
    "statement and a suggested scope (global, topic:<name> or project). Leave the section out if there is nothing "
    "durable to save.";

std::string nudge_reason() {
    return std::string(
               "Noverra: before you finish, save at most 2 ideas of this chat with mnem_save, and none if the user "
               "brought nothing here worth keeping: that is the usual case. ") +
           IDEA_SELECTION_RULES +
           " The user reviews every idea, so fewer and better is the goal. Write each in the user's terms (what they "
           "said, wanted or decided, and why), type feedback or user when it is about how they work. mnem_search "
           "first to skip what is already known; use scope project unless an idea clearly applies to every project "
           "(global) or to a technology (topic). Then end with one short line saying how many ideas you saved, and "
           "nothing else.";
}

// The hook's input: a JSON value whose fields count only with the expected type.
struct HookInput {
    json value;

    std::optional<std::string> text(const char* key) const {
        if (!value.is_object()) return std::nullopt;
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }
    bool is_true(const char* key) const {
        if (!value.is_object()) return false;
        auto it = value.find(key);
        return it != value.end() && it->is_boolean() && it->get<bool>();
    }
};

// Standard input to its end; a read error keeps what was read.
std::string read_stdin() {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            data.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return data;
}

HookInput read_input() {
    std::string data = read_stdin();
    if (!is_valid_utf8(data)) return {};
    json v = json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return {};
    return {std::move(v)};
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The store as a hook uses it. Claude Code waits for every hook, and each of a
// hook's writes commits on its own: the chat's row, its turns, the nudge and
// catch-up marks, the project's last visit, events. None of them is something the
// user or Claude was told is saved (ideas are saved by the MCP server, whose
// commits keep waiting for the disk). So a hook does not wait for the disk:
// - synchronous=NORMAL in WAL mode: a commit is in the log when it returns, so a
//   crash of any process loses nothing and the file is never corrupted; only a
//   power cut can undo the last commits not yet flushed, which are bookkeeping;
// - no checkpoint when it closes as the last connection: that checkpoint is two
//   more disk syncs. The log stays for the next connection, and a hook that
//   commits past HOOK_WAL_PAGES checkpoints it, so that reading the log back
//   when the next process opens the store stays cheap.
constexpr int HOOK_WAL_PAGES = 100;

Result<Database> open_hook_store() {
    NV_TRY_ASSIGN(Database db, open_store());
    NV_TRY(use_short_run_cache(db));
    NV_TRY(db.exec("PRAGMA synchronous = NORMAL"));
    NV_TRY(db.exec("PRAGMA wal_autocheckpoint = " + std::to_string(HOOK_WAL_PAGES)));
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return db;
}

bool auto_ideas_off(Database& db) {
    auto v = get_setting(db, "auto_ideas");
    return v && *v && **v == "off";
}

Status session_start(const HookInput& in) {
    NV_TRY_ASSIGN(Database db, open_hook_store());
    // New transcripts and memory files first, so that the briefing and the catch-up see them.
    if (auto imported = run_import(db); !imported) err("noverra import: " + imported.error().full_form() + "\n");

    auto cwd = in.text("cwd");
    NV_TRY_ASSIGN(auto current, cwd_option({}));  // the current directory, which must be readable
    std::filesystem::path dir = current;
    if (cwd)
        dir = *cwd;
    else if (auto env = env_var("CLAUDE_PROJECT_DIR"))
        dir = *env;
    NV_TRY_ASSIGN(Project project, project_context_for_dir(db, dir));
    NV_TRY(touch_project(db, project.id));

    std::string source = in.text("source").value_or("startup");
    NV_TRY_ASSIGN(Briefing briefing, build_briefing(db, project, briefing_budget(db), source == "compact"));
    std::string context = std::move(briefing.text);

    if (auto session = in.text("session_id")) {
        // The project may have been pruned since it was looked up, while it was
        // still empty: the chat's row then goes to the project made again for its
        // folder, marked as seen like the first one.
        std::optional<int64_t> pid = claude_process_id();
        NV_TRY_ASSIGN(project.id, write_for_project(db, project.root, [&](int64_t id) -> Status {
                          if (id != project.id) NV_TRY(touch_project(db, id));
                          return record_session_start(db, *session, id, context.size(), pid, cwd);
                      }));
        NV_TRY(log_event(db, "briefing",
                         EventFields{.project_id = project.id,
                                     .session_id = *session,
                                     .detail = "source=" + source + " included=" +
                                               std::to_string(briefing.included.size()) +
                                               " omitted=" + std::to_string(briefing.omitted)}));
        if (source == "startup" || source == "clear") {
            auto chats = catch_up_candidates(db, *session, project.id);
            if (!chats) {
                err("noverra catch-up: " + chats.error().full_form() + "\n");
            } else if (!chats->empty()) {
                NV_TRY_ASSIGN(uint64_t pending, pending_chat_count(db));
                context += "\n\n" + format_catch_up_block(*chats, pending);
            }
        }
    }

    json output = {{"hookSpecificOutput", {{"additionalContext", context}, {"hookEventName", "SessionStart"}}}};
    out(dump(output) + "\n");
    return {};
}

void pre_compact() {
    auto db = open_hook_store();
    // Without the store the text still helps the summary; only an explicit "off" silences it.
    if (db && auto_ideas_off(*db)) return;
    out(PRE_COMPACT_TEXT);
}

Status stop(const HookInput& in) {
    auto session = in.text("session_id");
    if (!session) return {};
    NV_TRY_ASSIGN(Database db, open_hook_store());

    std::optional<int64_t> project_id;
    std::optional<std::string> found_root;  // set when the project comes from the directory
    if (auto known = db.query_int("SELECT project_id FROM sessions WHERE id = ?1", *session); known) project_id = *known;
    if (!project_id) {
        NV_TRY_ASSIGN(auto current, cwd_option({}));  // the current directory, which must be readable
        auto cwd = in.text("cwd");
        NV_TRY_ASSIGN(Project project, project_context_for_dir(db, cwd ? std::filesystem::path(*cwd) : current));
        project_id = project.id;
        found_root = project.root;
    }
    // Claude is already going on because of an earlier reminder: not a turn of the user's.
    if (in.is_true("stop_hook_active")) return {};

    auto count_turn = [&](int64_t id) {
        return db.execute("INSERT INTO sessions (id, project_id, started_at, last_active_at, turns) VALUES (?1, ?2, ?3, "
                          "?3, 1)\n"
                          "         ON CONFLICT(id) DO UPDATE SET turns = COALESCE(sessions.turns, 0) + 1, "
                          "last_active_at = excluded.last_active_at",
                          *session, id, now_timestamp());
    };
    // A project found from the directory may be an empty one that an import
    // prunes at any moment; the chat's own project has the chat and stays.
    if (found_root) {
        NV_TRY_ASSIGN(project_id, write_for_project(db, *found_root, count_turn));
    } else {
        NV_TRY(count_turn(*project_id));
    }
    if (auto_ideas_off(db)) return {};

    NV_TRY_ASSIGN(auto nudge, nudge_check(db, *session, *project_id, in.text("transcript_path")));
    if (!nudge) return {};
    std::string reason = nudge_reason();
    if (!nudge->empty()) {
        reason += "\nAlready saved from this chat (don't repeat them): ";
        reason += join(*nudge, "; ");
    }
    out(dump(json{{"decision", "block"}, {"reason", reason}}) + "\n");
    return {};
}

Status session_end(const HookInput& in) {
    auto session = in.text("session_id");
    if (!session) return {};
    NV_TRY_ASSIGN(Database db, open_hook_store());
    return db.execute("UPDATE sessions SET ended_at = ?1, end_reason = ?2 WHERE id = ?3", now_timestamp(),
                      in.text("reason"), *session);
}

Status run_event(const std::string& event) {
    if (event == "session-start") return session_start(read_input());
    if (event == "pre-compact") {
        (void)read_stdin();  // read whole, though nothing in it matters here
        pre_compact();
        return {};
    }
    if (event == "stop") return stop(read_input());
    if (event == "session-end") return session_end(read_input());
    return Error("unknown hook event: " + event);
}

}  // namespace

void hook_main(const std::string& event) {
    // Claude Code may stop reading before the answer is written; that must not kill the hook.
    std::signal(SIGPIPE, SIG_IGN);
    Status st;
    try {
        st = run_event(event);
    } catch (const std::exception& e) {
        st = Error(e.what());
    }
    if (!st) err("noverra " + event + ": " + st.error().full_form() + "\n");
}

Status cmd_hook(const std::vector<std::string>& args) {
    hook_main(args.empty() ? std::string() : args[0]);
    return {};
}

}  // namespace noverra::cli
