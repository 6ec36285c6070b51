/*
 * Runs the hook command of the noverra binary as a child process, feeds it JSON on standard input,
 * and checks its output, its status and the rows it leaves in the database. Test and child share
 * state only through files, so seeds are written before the run and results read back after it.
 * Answers go to standard output and problems to standard error, while the status is 0 even on
 * failure. A second fixture calls the reminder check directly, which lets it step through many
 * turns without starting processes.
 */
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "hook.hpp"
#include "noverra/briefing.hpp"
#include "noverra/import.hpp"
#include "support/fixture.hpp"
#include "support/idea_seed.hpp"

namespace noverra::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Compared with the whole output, so the wording has to match exactly. Unlike the JSON answers,
// this text ends without a newline.
const std::string kPreCompact =
    "In addition to the usual summary, end it with a section titled \"Pending for Noverra\" that lists durable "
    "lessons from this conversation that were NOT already saved with mnem_save: corrections or preferences the user "
    "stated, decisions about the project, and fixes worth reusing in other projects. For each, give a one-line "
    "statement and a suggested scope (global, topic:<name> or project). Leave the section out if there is nothing "
    "durable to save.";

class HookTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        proj = root / "proj";
        fs::create_directories(proj / ".git");
    }
    // A null input is sent as empty standard input, and passing {} for it gives just that. An
    // empty cwd means the hook starts in proj.
    RunResult hook(const std::string& event, const json& input, std::map<std::string, std::string> env = {},
                   const fs::path& cwd = {}) const {
        return noverra({"hook", event}, input.is_null() ? "" : input.dump(), cwd.empty() ? proj : cwd, env);
    }
    // The expected session-start answer for a context text.
    static std::string start_answer(const std::string& context) {
        // Compared byte for byte. nlohmann::json sorts its keys, so additionalContext comes before
        // hookEventName, and the answer ends with one newline.
        return json{{"hookSpecificOutput", {{"additionalContext", context}, {"hookEventName", "SessionStart"}}}}
                   .dump() +
               "\n";
    }
    // Builds the expected text with the same library calls on the same database. The tests
    // therefore check which folder and which compaction flag the hook used, not the wording of the
    // briefing.
    std::string briefing_for(const fs::path& dir, bool compacted = false) const {
        auto db = open_db();
        auto p = project_context_for_dir(db, dir);
        EXPECT_TRUE(p.ok());
        auto b = build_briefing(db, *p, briefing_budget(db), compacted);
        EXPECT_TRUE(b.ok());
        return b->text;
    }
    fs::path proj;
};

TEST_F(HookTest, UnknownEventIsReportedButNeverFails) {
    // The empty string stands for a call with no event argument at all. The other two show that
    // names are matched exactly, including case and the hyphen.
    for (std::string event : {"", "Stop", "session_start"}) {
        auto r = noverra(event.empty() ? std::vector<std::string>{"hook"} : std::vector<std::string>{"hook", event},
                         "{}", proj);
        // The status stays 0 even for a wrong name, and the message on standard error is the only
        // sign of it.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "noverra " + event + ": unknown hook event: " + event + "\n");
    }
}

TEST_F(HookTest, SessionStartWithoutInputUsesProjectDirAndRecordsNothing) {
    auto other = root / "other";
    fs::create_directories(other / ".git");
    // Not JSON, invalid UTF-8, the wrong JSON shape and empty input all count as no fields.
    for (std::string input : {"", "not json", "\xFF{}", "[1,2]", "{\"session_id\": 7, \"cwd\": false}"}) {
        // The child runs in proj while CLAUDE_PROJECT_DIR names other, so a briefing for other
        // shows that the variable goes before the working directory. In the last input both fields
        // have the wrong type and count as missing.
        auto r = noverra({"hook", "session-start"}, input, proj, {{"CLAUDE_PROJECT_DIR", other.string()}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, start_answer(briefing_for(other)));
    }
    // With neither a cwd field nor the variable, the working directory decides.
    auto r = noverra({"hook", "session-start"}, "", proj);
    EXPECT_EQ(r.out, start_answer(briefing_for(proj)));
    auto db = open_db();
    // Without a session id there is no chat to record and no event to log, but the project itself
    // is still marked as seen.
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM events"), 0);
    EXPECT_TRUE(db.query_text("SELECT last_seen_at FROM projects WHERE root = ?1", proj.string())->has_value());
}

TEST_F(HookTest, SessionStartRecordsChatAndEvent) {
    {
        auto db = open_db();
        seed_idea(db, {.id = "m00000001", .name = "Rule", .description = "always"});
    }
    json in = {{"session_id", "s1"}, {"cwd", proj.string()}, {"source", "startup"}};
    // The hook is started in root while the input names proj, so the cwd field has to win over the
    // working directory.
    auto r = hook("session-start", in, {{"CLAUDE_PID", "4242"}}, root);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string context = briefing_for(proj);
    EXPECT_EQ(r.out, start_answer(context));

    auto db = open_db();
    auto st = *db.prepare(
        "SELECT s.project_id, p.root, s.briefing_tokens, s.claude_pid, s.cwd, s.started_at = s.last_active_at, "
        "s.ended_at FROM sessions s JOIN projects p ON p.id = s.project_id WHERE s.id = 's1'");
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(*st.get_text(1), proj.string());
    // The token count is estimated as a quarter of the bytes, rounded down: 403 bytes would give
    // 100. It is taken from the briefing text alone, without the JSON around it.
    EXPECT_EQ(*st.get_int(2), static_cast<int64_t>(context.size() / 4));
    EXPECT_EQ(*st.get_int(3), 4242);
    EXPECT_EQ(*st.get_text(4), proj.string());
    // The comparison gives 1 when both times are equal, as they must be for a chat that has just
    // started.
    EXPECT_EQ(*st.get_int(5), 1);
    EXPECT_TRUE(st.is_null(6));
    // Joining with || gives NULL as soon as one part is NULL, so a match also shows that the
    // project and session ids are set. The seeded idea accounts for included=1, and the final 1
    // says that no memory is attached.
    EXPECT_EQ(*db.query_text("SELECT kind || '|' || project_id || '|' || session_id || '|' || detail || '|' || "
                             "(memory_id IS NULL) FROM events"),
              "briefing|" + std::to_string(*st.get_int(0)) + "|s1|source=startup included=1 omitted=0|1");
}

// Every session start imports, and the import prunes the projects at scratch
// locations that have neither ideas nor chats. A session starting in a scratch
// folder therefore races with the imports of other sessions until its chat is
// recorded. The one-shot trigger stands for such an import pruning the hook's
// project right after the hook made it, or right after it touched it.
TEST_F(HookTest, ProjectPrunedByAnotherImportMidwayStillGetsTheChat) {
    // The when text is pasted into the trigger definition, so each case picks the moment at which
    // the project vanishes.
    struct Case {
        const char* event;
        const char* when;
    };
    const Case cases[] = {
        {"session-start", "AFTER INSERT ON projects"},
        {"session-start", "AFTER UPDATE OF last_seen_at ON projects"},
        {"stop", "AFTER INSERT ON projects"},
    };
    // Gives each case a folder and a chat id of its own. A root known from an earlier case might
    // not be inserted again, and the insert trigger would then never fire.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.event) + ", pruned " + c.when);
        std::string scratch = "/tmp/noverra-hook-scratch-" + std::to_string(n);
        std::string session = "scratch-chat-" + std::to_string(n++);
        {
            auto db = open_db();
            // The trigger first deletes the row its own WHEN clause looks for, so it fires once.
            // The project made on a second attempt therefore survives, and the chat can be tied to
            // it.
            ASSERT_TRUE(db.exec("CREATE TABLE prune_once (n INTEGER); INSERT INTO prune_once VALUES (1);\n"
                                "CREATE TRIGGER prune_midway " +
                                std::string(c.when) +
                                " WHEN EXISTS (SELECT 1 FROM prune_once)\n"
                                "BEGIN DELETE FROM prune_once; DELETE FROM projects WHERE id = NEW.id; END")
                            .ok());
        }
        auto r = hook(c.event, {{"session_id", session}, {"cwd", scratch}, {"source", "startup"}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.empty(), std::string(c.event) == "stop");  // a first turn is never reminded
        auto db = open_db();
        // Without this check the case would also pass if the trigger had never fired and nothing
        // had been pruned.
        EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM prune_once"), 0) << "the prune did not happen";
        EXPECT_EQ(*db.query_text("SELECT p.root FROM sessions s JOIN projects p ON p.id = s.project_id WHERE s.id = ?1",
                                 session),
                  scratch);
        // The next case creates a table and a trigger with the same names, which would fail if
        // these were still there.
        ASSERT_TRUE(db.exec("DROP TRIGGER prune_midway; DROP TABLE prune_once").ok());
    }
}

TEST_F(HookTest, SessionStartImportsFirstAndAFailedImportIsAWarning) {
    // A transcript of this project's folder becomes a chat before the briefing is built.
    write_file(claude / "projects" / encode_project_dir(proj.string()) / "0b6c3f4e-1f2a-4b3c-8d4e-5f6a7b8c9d0e.jsonl",
               json{{"type", "user"},
                    {"cwd", proj.string()},
                    {"sessionId", "0b6c3f4e-1f2a-4b3c-8d4e-5f6a7b8c9d0e"},
                    {"timestamp", "2025-05-01T10:00:00.000Z"},
                    {"message", {{"role", "user"}, {"content", "hello there"}}}}
                       .dump() +
                   "\n");
    // No session id is sent, so the hook has no chat of its own to record. The row found below can
    // only come from the imported transcript.
    auto r = hook("session-start", {{"cwd", proj.string()}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    {
        auto db = open_db();
        EXPECT_EQ(*db.query_text("SELECT p.root FROM sessions s JOIN projects p ON p.id = s.project_id "
                                 "WHERE s.id = '0b6c3f4e-1f2a-4b3c-8d4e-5f6a7b8c9d0e'"),
                  proj.string());
        // From now on the import cannot write: it fails, the hook goes on.
        ASSERT_TRUE(db.exec("DELETE FROM native_dirs; CREATE TRIGGER no_import BEFORE INSERT ON native_dirs "
                            "BEGIN SELECT RAISE(ABORT, 'import refused'); END")
                        .ok());
    }
    // Emptying native_dirs gives the trigger an insert to refuse on this run. The warning is filed
    // under "noverra import", and the full briefing still follows on standard output.
    r = hook("session-start", {{"cwd", proj.string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "noverra import: import refused\n");
    EXPECT_EQ(r.out, start_answer(briefing_for(proj)));
}

TEST_F(HookTest, SessionStartSourceDecidesCompactionNote) {
    auto r = hook("session-start", {{"source", "compact"}, {"cwd", proj.string()}});
    EXPECT_EQ(r.out, start_answer(briefing_for(proj, true)));
    // The comparison above uses the same builder on both sides and would hold even if the note
    // were missing, so its wording is checked on its own.
    EXPECT_NE(r.out.find("The conversation was just compacted."), std::string::npos);
    // Another source, such as resume, gives the plain briefing without the note.
    r = hook("session-start", {{"source", "resume"}, {"cwd", proj.string()}});
    EXPECT_EQ(r.out, start_answer(briefing_for(proj, false)));
}

TEST_F(HookTest, SecondStartKeepsFirstCwdAndKnownPid) {
    auto other = root / "other";
    fs::create_directories(other);
    ASSERT_EQ(hook("session-start", {{"session_id", "s1"}, {"cwd", proj.string()}}, {{"CLAUDE_PID", "+77"}}).status, 0);
    {
        auto db = open_db();
        // Makes the chat look ended, with turns counted and a reminder given. The second start has
        // to clear the end time and reason, since the chat is running again, but keep both turn
        // values so that the reminder schedule goes on from there.
        ASSERT_TRUE(db.exec("UPDATE sessions SET ended_at = 'x', end_reason = 'y', turns = 9, "
                            "ideas_nudged_turn = 6").ok());
    }
    // The second start finds no process id: the stored one stays.
    ASSERT_EQ(hook("session-start", {{"session_id", "s1"}, {"cwd", other.string()}}, {{"CLAUDE_PID", "x"}}).status, 0);
    auto db = open_db();
    auto st = *db.prepare("SELECT cwd, claude_pid, ended_at, end_reason, turns, ideas_nudged_turn FROM sessions");
    ASSERT_TRUE(*st.step());
    // The chat keeps the folder it was first started in, although the second start named other.
    EXPECT_EQ(*st.get_text(0), proj.string());
    EXPECT_TRUE(st.is_null(2));
    EXPECT_TRUE(st.is_null(3));
    EXPECT_EQ(*st.get_int(4), 9);
    EXPECT_EQ(*st.get_int(5), 6);
    // CLAUDE_PID "x" is no number: the process walk found the test process, which started the hook.
    EXPECT_EQ(*st.get_int(1), static_cast<int64_t>(getpid()));
}

TEST_F(HookTest, ProcessIdSkipsAShellBetweenClaudeAndTheHook) {
    // Through a shell: the shell's parent (this test process) is the Claude Code process.
    RunOptions o;
    // The trailing "; true" keeps the shell alive. Some shells replace themselves with the last
    // command, and then no shell would stand between the test process and the hook. The inner
    // quotes allow for spaces in the path of the binary.
    o.argv = {"/bin/sh", "-c", std::string("\"") + NOVERRA_BIN + "\" hook session-start; true"};
    o.env = child_env();
    o.input = json{{"session_id", "s2"}, {"cwd", proj.string()}}.dump();
    o.cwd = proj;
    auto r = run_process(o);
    ASSERT_EQ(r.status, 0) << r.err;
    auto db = open_db();
    EXPECT_EQ(*db.query_int("SELECT claude_pid FROM sessions WHERE id = 's2'"), static_cast<int64_t>(getpid()));
}

TEST_F(HookTest, PreCompact) {
    // Empty input is enough here, as this event needs no session id or folder to give its text.
    auto r = hook("pre-compact", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kPreCompact);
    EXPECT_EQ(r.err, "");
    {
        // The text asks for lessons to save, so turning automatic ideas off silences it without an
        // error.
        auto db = open_db();
        ASSERT_TRUE(set_setting(db, "auto_ideas", "off").ok());
    }
    r = hook("pre-compact", {});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Without a usable data folder the text is still given, and no error shown.
    write_file(root / "file", "x");
    // root/file is a regular file, so no folder can be created below it, whatever rights the test
    // runs with. The auto_ideas setting cannot be read then, and the text comes as if it were on.
    r = hook("pre-compact", {}, {{"NOVERRA_HOME", (root / "file/data").string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kPreCompact);
    EXPECT_EQ(r.err, "");
}

TEST_F(HookTest, StopCountsTurnsOfNewAndKnownChats) {
    auto r = hook("stop", {{"session_id", "s1"}, {"cwd", proj.string()}});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto db = open_db();
    // A stop for an unknown chat creates its row and counts the turn at once, so the first value
    // is 1 and not 0.
    EXPECT_EQ(*db.query_text("SELECT p.root || '|' || s.turns || '|' || (s.started_at = s.last_active_at) FROM "
                             "sessions s JOIN projects p ON p.id = s.project_id"),
              proj.string() + "|1|1");
    // A known chat keeps its project, whatever the directory says now.
    auto other = root / "other";
    fs::create_directories(other / ".git");
    // A fixed old start time makes it visible if the second stop were to write started_at again.
    ASSERT_TRUE(db.exec("UPDATE sessions SET started_at = '2020-01-01T00:00:00Z'").ok());
    r = hook("stop", {{"session_id", "s1"}, {"cwd", other.string()}});
    EXPECT_EQ(*db.query_text("SELECT p.root || '|' || s.turns || '|' || s.started_at FROM sessions s JOIN projects "
                             "p ON p.id = s.project_id"),
              proj.string() + "|2|2020-01-01T00:00:00Z");
    // A stop while Claude already goes on because of a stop hook is no turn.
    r = hook("stop", {{"session_id", "s1"}, {"stop_hook_active", true}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(*db.query_int("SELECT turns FROM sessions"), 2);
    // "true" as a string is not the JSON value true.
    r = hook("stop", {{"session_id", "s1"}, {"stop_hook_active", "true"}});
    EXPECT_EQ(*db.query_int("SELECT turns FROM sessions"), 3);
    // Without a session id nothing is opened or counted.
    r = hook("stop", {{"cwd", proj.string()}}, {{"NOVERRA_HOME", (root / "never").string()}});
    EXPECT_EQ(r.err, "");
    // Pointing NOVERRA_HOME at a folder that does not exist makes opening the store visible,
    // because opening creates the folder.
    EXPECT_FALSE(fs::exists(root / "never"));
}

TEST_F(HookTest, StopNudgesAtTheSixthTurnWithSavedIdeas) {
    {
        auto db = open_db();
        int64_t p = *ensure_project(db, proj);
        // Five turns are already stored. The stop below counts the sixth before it checks the
        // schedule, which makes the reminder due.
        ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, started_at, turns) VALUES ('s1', ?1, "
                               "'2025-01-01T00:00:00Z', 5)",
                               p)
                        .ok());
        seed_idea(db, {.id = "m00000001", .name = "First \"one\"", .origin_session = "s1",
                       .created_at = "2025-01-01T00:00:01Z"});
        seed_idea(db, {.id = "m00000002", .name = "Second", .origin_session = "s1",
                       .created_at = "2025-01-01T00:00:02Z"});
    }
    // The transcript path names a missing file. That must neither raise an error nor hold back a
    // reminder that is due by turns.
    auto r = hook("stop", {{"session_id", "s1"}, {"transcript_path", (root / "none.jsonl").string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string reason =
        "Noverra: before you finish, save at most 2 ideas of this chat with mnem_save, and none if the user brought "
        "nothing here worth keeping: that is the usual case. Keep only what the user brought and you could not work "
        "out again on your own: corrections they made to you (\"no, do it this way\"), what they asked for "
        "explicitly and how they want it, their preferences and the decisions they took with their reasons, and "
        "context only they know (people, clients, constraints, plans). Rarely, also a hard-won lesson that took many "
        "attempts and that the code and docs don't show. Never what you could find again quickly by reading the "
        "code, the docs or the web, what you did, or the state of the task. The user reviews every idea, so fewer "
        "and better is the goal. Write each in the user's terms (what they said, wanted or decided, and why), type "
        "feedback or user when it is about how they work. mnem_search first to skip what is already known; use "
        "scope project unless an idea clearly applies to every project (global) or to a technology (topic). Then "
        "end with one short line saying how many ideas you saved, and nothing else.";
    // The names of the ideas already saved from this chat follow the reason on a line of their
    // own, joined by "; ". The quotes in the first name are escaped only by the JSON encoding.
    const json want = {{"decision", "block"},
                       {"reason", reason + "\nAlready saved from this chat (don't repeat them): First \"one\"; Second"}};
    EXPECT_EQ(r.out, want.dump() + "\n");
    // The expected value went through the same JSON library, so the opening bytes are also
    // compared with literal text, which fixes the key order and the absence of spaces.
    EXPECT_EQ(r.out.substr(0, 30), "{\"decision\":\"block\",\"reason\":\"");
    auto db = open_db();
    // The turn of the reminder is stored with the chat, as the wait for the next one is measured
    // from it.
    EXPECT_EQ(*db.query_int("SELECT ideas_nudged_turn FROM sessions"), 6);
    EXPECT_EQ(*db.query_text("SELECT detail FROM events WHERE kind = 'ideas_nudge'"), "turn=6");

    // With automatic ideas off the turn is counted and no reminder comes.
    ASSERT_TRUE(set_setting(db, "auto_ideas", "off").ok());
    // Forgetting the reminder of turn 6 removes the waiting time as a reason for silence, so the
    // missing output can be put down to the setting alone.
    ASSERT_TRUE(db.exec("UPDATE sessions SET ideas_nudged_turn = NULL").ok());
    r = hook("stop", {{"session_id", "s1"}});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(*db.query_int("SELECT turns FROM sessions"), 7);
}

TEST_F(HookTest, SessionEnd) {
    {
        auto db = open_db();
        // The row has no project, which shows that ending a chat does not depend on one.
        ASSERT_TRUE(db.exec("INSERT INTO sessions (id, started_at) VALUES ('s1', '2025-01-01T00:00:00Z')").ok());
    }
    auto r = hook("session-end", {{"session_id", "s1"}, {"reason", "clear"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    auto db = open_db();
    EXPECT_EQ(*db.query_text("SELECT end_reason FROM sessions"), "clear");
    // The chat has already ended once. A second end replaces the time, and as it brings no reason,
    // the earlier "clear" is set to NULL and not kept.
    ASSERT_TRUE(db.exec("UPDATE sessions SET ended_at = 'old'").ok());
    r = hook("session-end", {{"session_id", "s1"}});
    auto st = *db.prepare("SELECT ended_at, end_reason FROM sessions");
    ASSERT_TRUE(*st.step());
    EXPECT_NE(*st.get_text(0), "old");
    EXPECT_TRUE(st.is_null(1));
    // An unknown chat changes nothing and is no error.
    r = hook("session-end", {{"session_id", "nobody"}, {"reason", "exit"}});
    EXPECT_EQ(r.err, "");
    // Unlike stop, this event does not create a row for a chat it does not know.
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM sessions"), 1);
}

TEST_F(HookTest, FailuresGoToStandardErrorWithStatusZero) {
    write_file(root / "file", "x");
    const std::map<std::string, std::string> unwritable{{"NOVERRA_HOME", (root / "file/data").string()}};
    for (std::string event : {"session-start", "stop", "session-end"}) {
        auto r = hook(event, {{"session_id", "s1"}, {"cwd", proj.string()}}, unwritable);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 finds the text only at the very start, so this is a prefix check.
        // What follows the prefix is the reason for the failure, which is left open.
        EXPECT_EQ(r.err.rfind("noverra " + event + ": creating " + (root / "file/data").string() + ": ", 0), 0u)
            << r.err;
        // One newline means one message: the failure is reported once, not again by each later
        // step.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    }
}

TEST_F(HookTest, LockedDatabaseIsReportedNotFatal) {
    auto holder = open_db();
    // BEGIN IMMEDIATE takes the write lock of the database at once and holds it while the hooks
    // run, so their own writes are turned away.
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('k', 'v');").ok());
    for (std::string event : {"stop", "session-start"}) {
        auto r = hook(event, {{"session_id", "s1"}, {"cwd", proj.string()}});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        // The whole of standard error is compared, so session-start too gives this one line and no
        // extra warning from its import. It also prints no briefing.
        EXPECT_EQ(r.err, "noverra " + event + ": database is locked\n");
    }
    ASSERT_TRUE(holder.exec("ROLLBACK").ok());
}

// ---------------------------------------------------------------------------
// The reminder schedule, run in this process against the store

class NudgeTest : public NoverraTest {
protected:
    // Sets up one chat, s1, in one project. The updates in these tests have no WHERE clause and
    // rely on those being the only rows.
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        project = *ensure_project(db, "/work/app");
        ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, started_at) VALUES ('s1', ?1, "
                               "'2025-01-01T00:00:00Z')",
                               project)
                        .ok());
    }
    void set_turns(int64_t turns) {
        ASSERT_TRUE(db.execute("UPDATE sessions SET turns = ?1", turns).ok());
    }
    // The result has two levels. No value means no reminder, while a list, even an empty one,
    // means a reminder is due and names the ideas already saved. A call that is due also records
    // itself, so calling this twice on one turn is not the same as calling it once.
    std::optional<std::vector<std::string>> check(const std::optional<std::string>& transcript = {}) {
        auto r = cli::nudge_check(db, "s1", project, transcript);
        EXPECT_TRUE(r.ok()) << r.error().full_form();
        return r.ok() ? *r : std::nullopt;
    }
    // Empty until a reminder has been given. NUDGE_NEVER appears here for a chat that is ruled out
    // for good.
    std::optional<int64_t> nudged() { return cli::nudge_state(db, "s1")->nudged_turn; }
    Database db;
    int64_t project = 0;
};

TEST_F(NudgeTest, FirstAtSixThenAfterMoreThan24Turns) {
    // The turns have to run in order, since each reminder moves the start of the next wait. After
    // turn 6, turn 30 is only 24 turns later and stays silent, while turn 31 is 25 later and is
    // due. The same gap leads from 31 to 56.
    for (int64_t turn = 1; turn <= 56; ++turn) {
        set_turns(turn);
        bool due = turn == 6 || turn == 31 || turn == 56;
        EXPECT_EQ(check().has_value(), due) << "turn " << turn;
    }
    EXPECT_EQ(nudged(), 56);
    EXPECT_EQ(*db.query_text("SELECT group_concat(detail, ',') FROM events WHERE kind = 'ideas_nudge'"),
              "turn=6,turn=31,turn=56");
}

TEST_F(NudgeTest, LargeTranscriptNudgesEarly) {
    auto big = root / "big.jsonl";
    set_turns(1);
    // The limit is 409600 bytes, which is 400 times 1024. One byte less does nothing at turn 1,
    // while the exact size brings the reminder long before turn 6.
    write_file(big, std::string(409599, 'x'));
    EXPECT_FALSE(check(big.string()).has_value());
    write_file(big, std::string(409600, 'x'));
    EXPECT_TRUE(check(big.string()).has_value());
    EXPECT_EQ(nudged(), 1);
}

TEST_F(NudgeTest, FourIdeasStopTheReminderWithoutChangingState) {
    set_turns(6);
    for (int i = 0; i < 3; ++i)
        seed_idea(db, {.id = "m0000000" + std::to_string(i), .name = "idea " + std::to_string(i),
                       .status = i == 2 ? "pinned" : "new", .origin_session = "s1",
                       .created_at = "2025-01-01T00:00:0" + std::to_string(i) + "Z"});
    // An archived idea counts neither towards the limit nor in the names, so the chat still has
    // three.
    seed_idea(db, {.id = "m00000009", .name = "discarded", .status = "archived", .origin_session = "s1"});
    auto names = check();
    ASSERT_TRUE(names.has_value());
    // The pinned idea comes first although it is the newest, and the others follow by creation
    // time.
    EXPECT_EQ(*names, (std::vector<std::string>{"idea 2", "idea 0", "idea 1"}));

    // Forgets the reminder just given, so that turn 6 is due again and only the fourth idea can
    // hold it back.
    ASSERT_TRUE(db.exec("UPDATE sessions SET ideas_nudged_turn = NULL; DELETE FROM events").ok());
    seed_idea(db, {.id = "m00000003", .name = "fourth", .origin_session = "s1"});
    EXPECT_FALSE(check().has_value());
    // Nothing is recorded when the ideas are enough, so the turn does not count as reminded.
    EXPECT_EQ(nudged(), std::nullopt);
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM events"), 0);
}

TEST_F(NudgeTest, ScheduledTaskIsNeverNudged) {
    set_turns(6);
    auto t = root / "t.jsonl";
    std::string lines;
    for (int i = 1; i < 60; ++i) lines += "{\"n\":" + std::to_string(i) + "}\n";
    write_file(t, lines + "{\"text\":\"<scheduled-task name=x>\"}\n");
    EXPECT_TRUE(cli::is_scheduled_task(t));
    EXPECT_FALSE(check(t.string()).has_value());
    // The refusal is stored with the chat as a special value, and that keeps turn 1000 silent
    // although the usual wait is long over. No event is logged for it.
    EXPECT_EQ(nudged(), cli::NUDGE_NEVER);
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM events"), 0);
    set_turns(1000);
    EXPECT_FALSE(check(t.string()).has_value());

    // On line 61 the marker no longer counts.
    write_file(t, lines + "{}\n<scheduled-task\n");
    EXPECT_FALSE(cli::is_scheduled_task(t));
    // Text that is not UTF-8 ends the reading.
    write_file(t, "\xFF\n<scheduled-task\n");
    EXPECT_FALSE(cli::is_scheduled_task(t));
    // A missing transcript is simply not a scheduled task, and no error is raised.
    EXPECT_FALSE(cli::is_scheduled_task(root / "missing.jsonl"));
}

TEST_F(NudgeTest, RemovedChatRemovedProjectAndDataFolderGetNoReminder) {
    // The turn is due throughout, so each silent check below has exactly one cause. Each update
    // lifts the previous cause before it sets the next.
    set_turns(6);
    ASSERT_TRUE(db.exec("UPDATE sessions SET hidden_at = '2025-01-01T00:00:00Z'").ok());
    EXPECT_FALSE(check().has_value());
    ASSERT_TRUE(db.exec("UPDATE sessions SET hidden_at = NULL; UPDATE projects SET hidden_at = 'x'").ok());
    EXPECT_FALSE(check().has_value());
    // A project whose root is the data folder itself, or lies below it, gets no reminder.
    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = NULL, root = ?1", data.string()).ok());
    EXPECT_FALSE(check().has_value());
    EXPECT_EQ(nudged(), std::nullopt);
    ASSERT_TRUE(db.execute("UPDATE projects SET root = ?1", (data / "sub").string()).ok());
    EXPECT_FALSE(check().has_value());
    // This root starts with the same characters but is a different folder next to the data folder.
    // A plain prefix comparison would wrongly take it for a folder inside. The reminder that
    // follows also shows that the schedule was due all along.
    ASSERT_TRUE(db.execute("UPDATE projects SET root = ?1", data.string() + "x").ok());
    EXPECT_TRUE(check().has_value());
}

}  // namespace
}  // namespace noverra::test
