// Removing and restoring chats and projects through the dispatcher, the previews
// of the removal dialog and the list of removed and discarded things.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/support/app_fixture.hpp"
#include "support/idea_seed.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

// The helpers write rows straight into the database, so a test can begin in a state such as an
// already hidden chat, while the commands under test go through call, call_ok and call_err.
class RemovalTest : public AppFixture {
protected:
    // The root is built from the name, which is why the list of removed things is later expected
    // to show "/work/app" for "app". A fatal assertion in a void helper leaves just the helper, so
    // the test body carries on after a failed insert.
    void project(int64_t id, const std::string& name, std::optional<std::string> hidden_at = std::nullopt) {
        ASSERT_TRUE(db.execute("INSERT INTO projects (id, root, name, created_at, hidden_at) VALUES (?1, ?2, ?3, 't', ?4)",
                               id, "/work/" + name, name, hidden_at)
                        .ok());
    }
    // Leaving project_id as nullopt stores NULL and makes a chat outside any project. Without a
    // title the chat is listed as "Chat " plus its id, as c4 shows below.
    void chat(const std::string& id, std::optional<int64_t> project_id, std::optional<std::string> hidden_at = std::nullopt,
              std::optional<std::string> title = std::nullopt) {
        ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, title, started_at, hidden_at) VALUES (?1, ?2, ?3, 't', ?4)",
                               id, project_id, title, hidden_at)
                        .ok());
    }
    // The origin chat and the project are separate links: an idea can belong to a project without
    // coming from a chat, or come from a chat that has no project.
    void idea(const std::string& id, const std::string& status, const std::string& scope,
              std::optional<std::string> origin, std::optional<int64_t> project_id = std::nullopt) {
        seed_idea(db, IdeaSeed{.id = id, .scope = scope, .project_id = project_id, .status = status,
                               .origin_session = origin});
    }
    // The row must exist, since the optional is dereferenced at once.
    std::string status(const std::string& id) { return *db.query_text("SELECT status FROM memories WHERE id = ?1", id).value(); }
    // Stepping a statement by hand keeps two cases apart: a missing row fails the expectation,
    // while a NULL column comes back as nullopt.
    std::optional<std::string> hidden_status(const std::string& id) {
        auto st = db.prepare("SELECT hidden_status FROM memories WHERE id = ?1").value();
        EXPECT_TRUE(st.bind(1, id).ok());
        EXPECT_TRUE(st.step().value());
        return st.get_opt_text(0).value();
    }
    int64_t events(const std::string& kind) {
        return *db.query_int("SELECT COUNT(*) FROM events WHERE kind = ?1", kind).value();
    }
};

// Six ideas from one chat cover the ways an idea is counted. The reviewed project, reviewed topic
// and pinned ones give ideas 3, the new one gives proposed 1 and the global one gives global 1.
// The archived one is in no count. Removal then archives 3 + 1 = 4 ideas.
TEST_F(RemovalTest, ChatPreviewCountsWhatLeavesAndRemovalArchivesExactlyThat) {
    project(1, "app");
    chat("c1", 1);
    idea("m00000001", "reviewed", "project", "c1", 1);
    idea("m00000002", "reviewed", "topic", "c1", 1);
    idea("m00000003", "pinned", "project", "c1", 1);
    idea("m00000004", "new", "project", "c1", 1);
    idea("m00000005", "archived", "project", "c1", 1);
    idea("m00000006", "reviewed", "global", "c1");

    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(call_ok("preview_remove_chat", {{"id", "c1"}}).dump(), R"({"chats":1,"ideas":3,"proposed":1,"global":1})");
    EXPECT_EQ(call_ok("remove_chat", {{"id", "c1"}}), Json(nullptr));

    // This checks that an earlier status was kept, not which one. The restore below proves the
    // values, because m00000003 must return as pinned and m00000004 as new.
    for (const char* id : {"m00000001", "m00000002", "m00000003", "m00000004"}) {
        EXPECT_EQ(status(id), "archived") << id;
        EXPECT_TRUE(hidden_status(id)) << id;
    }
    // Both kinds of idea have the status archived, so the empty hidden_status is what tells one
    // discarded earlier from one archived along with its chat.
    EXPECT_EQ(hidden_status("m00000005"), std::nullopt) << "a discarded idea stays merely discarded";
    EXPECT_EQ(status("m00000006"), "reviewed") << "a global idea stays where it is";
    EXPECT_EQ(events("chat_removed"), 1);

    EXPECT_EQ(call_ok("restore_chat", {{"id", "c1"}}), Json(nullptr));
    EXPECT_EQ(status("m00000003"), "pinned");
    EXPECT_EQ(status("m00000004"), "new");
    EXPECT_EQ(events("chat_restored"), 1);
}

// The ideas here hang on the project directly, with no origin chat. Of three chats c3 is already
// hidden, which leaves 2. The archived idea is left out although its scope is global, so global
// stays at 1.
TEST_F(RemovalTest, ProjectPreviewCountsItsChatsThatAreNotRemoved) {
    project(1, "app");
    chat("c1", 1);
    chat("c2", 1);
    chat("c3", 1, "2025-01-01T00:00:00Z");
    idea("m00000001", "reviewed", "project", std::nullopt, 1);
    idea("m00000002", "new", "project", std::nullopt, 1);
    idea("m00000003", "pinned", "global", std::nullopt, 1);
    idea("m00000004", "archived", "global", std::nullopt, 1);
    EXPECT_EQ(call_ok("preview_remove_project", {{"id", 1}}).dump(), R"({"chats":2,"ideas":1,"proposed":1,"global":1})");
}

// The chat preview answers 1 chat even when no such row exists, whereas the project preview counts
// rows and gets 0. Neither treats an unknown id as an error; the commands that change something
// do.
TEST_F(RemovalTest, PreviewsOfUnknownIdsCountNothingButTheChatItself) {
    EXPECT_EQ(call_ok("preview_remove_chat", {{"id", "nope"}}).dump(), R"({"chats":1,"ideas":0,"proposed":0,"global":0})");
    EXPECT_EQ(call_ok("preview_remove_project", {{"id", 42}}).dump(), R"({"chats":0,"ideas":0,"proposed":0,"global":0})");
}

// The two kinds of id fail with different texts: a chat error names the id, a project error is the
// plain message of a query without a row. The count at the end has no filter on kind, so an event
// of any sort would show.
TEST_F(RemovalTest, UnknownIdsAreRefusedAndChangeNothing) {
    EXPECT_EQ(call_err("remove_chat", {{"id", "nope"}}), "chat nope not found");
    EXPECT_EQ(call_err("restore_chat", {{"id", "nope"}}), "chat nope not found");
    EXPECT_EQ(call_err("remove_project", {{"id", 42}}), "Query returned no rows");
    EXPECT_EQ(call_err("restore_project", {{"id", 42}}), "Query returned no rows");
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM events").value(), 0);
}

// A repeated call must keep the first removal time. The event count backs this up, since the two
// times could also be equal if both calls stamped the same moment.
TEST_F(RemovalTest, RepeatingARemovalOrARestoreSucceedsAndWritesNothing) {
    project(1, "app");
    chat("c1", 1);
    ASSERT_EQ(call_ok("remove_project", {{"id", 1}}), Json(nullptr));
    auto removed_at = db.query_text("SELECT hidden_at FROM projects WHERE id = 1").value();
    EXPECT_EQ(call_ok("remove_project", {{"id", 1}}), Json(nullptr));
    EXPECT_EQ(db.query_text("SELECT hidden_at FROM projects WHERE id = 1").value(), removed_at);
    EXPECT_EQ(events("project_removed"), 1);
    // Removing the project did not remove c1 in its own right, so this restore has nothing to
    // undo: it succeeds without an event.
    EXPECT_EQ(call_ok("restore_chat", {{"id", "c1"}}), Json(nullptr));
    EXPECT_EQ(events("chat_restored"), 0);
}

// With nothing to list, the answer still carries each key, with empty arrays rather than null.
TEST_F(RemovalTest, NothingRemovedAnswersEmptyLists) {
    EXPECT_EQ(call_ok("removed").dump(), R"({"projects":[],"chats":[],"ideas":[],"ideas_total":0})");
}

// A removed project holding a removed chat: the chat is listed under its project,
// and the project's counts leave out what its restore would leave hidden.
TEST_F(RemovalTest, RemovedListsProjectsAndChatsWithWhatARestoreBringsBack) {
    // Project 1 ends up with chats 2 and ideas 2. Its chats c2 and c3 count but c1 does not, and
    // m00000002 and m00000003 count while m00000001 stays hidden with c1. The new idea counts
    // among the ideas here, unlike in the preview, which reports it as proposed.
    project(1, "app");
    project(2, "lib");
    chat("c1", 1);
    chat("c2", 1);
    chat("c3", 1);
    chat("solo", std::nullopt, std::nullopt, "A chat of its own");
    chat("c4", 2);
    idea("m00000001", "reviewed", "project", "c1", 1);
    idea("m00000002", "new", "project", "c2", 1);
    idea("m00000003", "pinned", "project", std::nullopt, 1);
    idea("m00000004", "reviewed", "project", "solo");
    // c1 has to go before its project, so that it carries a removal of its own that restoring the
    // project does not undo.
    ASSERT_TRUE(call("remove_chat", {{"id", "c1"}}).ok);
    ASSERT_TRUE(call("remove_project", {{"id", 1}}).ok);
    ASSERT_TRUE(call("remove_chat", {{"id", "solo"}}).ok);
    ASSERT_TRUE(call("remove_chat", {{"id", "c4"}}).ok);
    // Distinct removal times, so that the order is the test's.
    ASSERT_TRUE(db.exec("UPDATE sessions SET hidden_at = '2025-01-01T00:00:00Z' WHERE id = 'c1';"
                        "UPDATE projects SET hidden_at = '2025-01-02T00:00:00Z' WHERE id = 1;"
                        "UPDATE sessions SET hidden_at = '2025-01-03T00:00:00Z' WHERE id = 'solo';"
                        "UPDATE sessions SET hidden_at = '2025-01-04T00:00:00Z' WHERE id = 'c4';")
                    .ok());

    Json r = call_ok("removed");
    // The chats come newest removal first, c4 before solo. c1 is absent because its project is
    // itself removed, and c4 is present because project 2 is not.
    EXPECT_EQ(r["projects"].dump(),
              R"([{"id":1,"name":"app","root":"/work/app","removed_at":"2025-01-02T00:00:00Z","chats":2,"ideas":2}])");
    EXPECT_EQ(r["chats"].dump(),
              R"([{"id":"c4","title":"Chat c4","project_id":2,"project_name":"lib","removed_at":"2025-01-04T00:00:00Z","ideas":0},)"
              R"({"id":"solo","title":"A chat of its own","project_id":null,"project_name":null,"removed_at":"2025-01-03T00:00:00Z","ideas":1}])");
    EXPECT_EQ(r["ideas"], Json::array()) << "ideas hidden with a chat or project are not discarded ones";
    EXPECT_EQ(r["ideas_total"], 0);

    // Restored, the project's removed chat is listed on its own again.
    ASSERT_TRUE(call("restore_project", {{"id", 1}}).ok);
    // With project 1 back, c1 joins c4 and solo. Its removal time is the oldest of the three,
    // which puts it at index 2, and its one idea is m00000001.
    Json after = call_ok("removed");
    EXPECT_EQ(after["projects"], Json::array());
    ASSERT_EQ(after["chats"].size(), 3u);
    EXPECT_EQ(after["chats"][2]["id"], "c1");
    EXPECT_EQ(after["chats"][2]["ideas"], 1);
}

// The number i gives both the id, in hexadecimal, and the time, in seconds after midnight. The
// newest is 249, or f9, at 00:04:09. The 200 entries run from 249 down to 50, which is 32 in
// hexadecimal, while the total still counts 250.
TEST_F(RemovalTest, DiscardedIdeasShowTheLatest200AndCountThemAll) {
    for (int i = 0; i < 250; ++i) {
        char id[16], at[32];
        // Zero padding keeps the times in order when they are compared as text. The results take 9
        // and 20 characters, so both fit their buffers with the terminator.
        std::snprintf(id, sizeof id, "m%08x", i);
        std::snprintf(at, sizeof at, "2025-01-01T00:%02d:%02dZ", i / 60, i % 60);
        seed_idea(db, IdeaSeed{.id = id, .status = "archived", .updated_at = at});
    }
    Json r = call_ok("removed");
    ASSERT_EQ(r["ideas"].size(), 200u);
    EXPECT_EQ(r["ideas_total"], 250);
    EXPECT_EQ(r["ideas"][0]["id"], "m000000f9");
    EXPECT_EQ(r["ideas"][199]["id"], "m00000032");
    // The keys are gathered in the order they are iterated, so moving a field fails the test just
    // as adding or dropping one does.
    std::vector<std::string> keys;
    for (auto it = r["ideas"][0].begin(); it != r["ideas"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "body", "type", "scope", "topic", "project_id",
                                              "project_name", "status", "author", "origin_session", "source_path",
                                              "created_at", "updated_at", "use_count", "deletable"}));
}

// Deleting forever is offered only where delete_idea would accept it: not for an
// idea whose Claude Code memory file is still there.
TEST_F(RemovalTest, DeletableIsFalseOnlyWhileTheMemoryFileOfAnImportedIdeaExists) {
    fs::path file = root / "memory" / "note.md";
    fs::path link = root / "memory" / "link.md";
    write_file(file, "---\nname: note\n---\nbody\n");
    fs::create_symlink(file, link);
    struct Case {
        std::string id;
        std::string author;
        std::optional<std::string> source_path;
        bool deletable;
    };
    // What counts is whether the path leads to an existing file. A link to the note blocks
    // deletion like the note itself, but a directory does not, nor does a path to nothing or no
    // path at all.
    const std::vector<Case> cases = {
        {"m00000001", "import", file.string(), false},
        {"m00000002", "import", link.string(), false},
        {"m00000003", "import", (root / "memory").string(), true},
        {"m00000004", "import", (root / "gone.md").string(), true},
        {"m00000005", "import", std::nullopt, true},
        {"m00000006", "claude", file.string() + "x", true},
        {"m00000007", "user", std::nullopt, true},
    };
    for (const auto& c : cases) {
        seed_idea(db, IdeaSeed{.id = c.id, .status = "archived", .author = c.author});
        ASSERT_TRUE(db.execute("UPDATE memories SET source_path = ?1 WHERE id = ?2", c.source_path, c.id).ok());
    }
    // Each use asks the dispatcher again, so the answers follow the disk as it is at that moment.
    auto deletable = [&] {
        std::map<std::string, bool> out;
        Json removed = call_ok("removed");
        for (const auto& j : removed["ideas"]) out[j["id"].get<std::string>()] = j["deletable"].get<bool>();
        return out;
    };
    auto now = deletable();
    for (const auto& c : cases) EXPECT_EQ(now[c.id], c.deletable) << c.id;

    // Deleting the one file changes both answers with no change to the database: the link itself
    // remains, but its target is gone.
    fs::remove(file);
    now = deletable();
    EXPECT_TRUE(now["m00000001"]) << "the file was deleted";
    EXPECT_TRUE(now["m00000002"]) << "the link now points nowhere";
}

// A project with id 1 and a chat with id "1" both exist, so a command that quietly turned a number
// into text, or text into a number, would find a real row.
TEST_F(RemovalTest, IllTypedIdsAreRefusedBeforeAnyBodyRuns) {
    project(1, "app");
    chat("1", 1);
    struct Case {
        const char* command;
        Json args;
    };
    // 9223372036854775808 is 2^63, one more than a signed 64-bit id can hold. It is parsed from
    // text to stay an exact unsigned integer rather than being rounded or wrapped.
    const std::vector<Case> cases = {
        {"remove_chat", {{"id", 1}}},
        {"remove_chat", Json::object()},
        {"remove_project", {{"id", "1"}}},
        {"remove_project", {{"id", 1.5}}},
        {"remove_project", {{"id", Json::parse("9223372036854775808")}}},
        {"restore_project", {{"id", nullptr}}},
        {"preview_remove_project", {{"id", true}}},
        {"preview_remove_chat", {{"id", Json::array({"1"})}}},
    };
    for (const auto& c : cases) {
        Answer a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
        // The message has to name the command, whichever argument was wrong.
        EXPECT_NE(a.text.find(c.command), std::string::npos) << a.text;
    }
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM events").value(), 0);
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM projects WHERE hidden_at IS NOT NULL").value(), 0);
}

}  // namespace
}  // namespace noverra::test
