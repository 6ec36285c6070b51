// The review commands through the dispatcher: each sets its status from any
// status, logs its event and answers the idea record read back.
#include "noverra/removed.hpp"
#include "app/ideas_fixture.hpp"

namespace noverra::test {
namespace {


// The order is part of what is checked: the first test walks the answer and this array side by
// side.
const char* const RECORD_KEYS[] = {"id",         "name",           "description", "body",       "type",     "scope",
                                   "topic",      "project_id",     "project_name", "status",    "author",   "origin_session",
                                   "source_path", "created_at",    "updated_at",  "use_count"};

// The first idea leaves the optional values out and the second fills them, so each is seen both as
// null and with a value, apart from source_path. The record is read from the answer of approve.
TEST_F(IdeasTest, RecordHasSixteenKeysInOrderWithNullsForAbsentValues) {
    idea({.id = "m00000001", .name = "lone", .scope = "global", .status = "new", .use_count = 3});
    Json r = call_ok("approve", {{"id", "m00000001"}});
    // This must be an ASSERT: the loop below indexes RECORD_KEYS by position, and a longer record
    // would run past its end.
    ASSERT_EQ(r.size(), std::size(RECORD_KEYS));
    size_t i = 0;
    for (auto it = r.begin(); it != r.end(); ++it, ++i) EXPECT_EQ(it.key(), RECORD_KEYS[i]);
    EXPECT_TRUE(r["topic"].is_null());
    EXPECT_TRUE(r["project_id"].is_null());
    EXPECT_TRUE(r["project_name"].is_null());
    EXPECT_TRUE(r["origin_session"].is_null());
    EXPECT_TRUE(r["source_path"].is_null());
    // Approving changes the status but keeps the seeded use count.
    EXPECT_EQ(r["use_count"], 3);
    EXPECT_EQ(r["status"], "reviewed");

    idea({.id = "m00000002", .scope = "topic", .topic = "build", .project_id = app_project, .origin_session = "s1"});
    Json t = call_ok("approve", {{"id", "m00000002"}});
    EXPECT_EQ(t["topic"], "build");
    EXPECT_EQ(t["project_id"], app_project);
    // The seed gives just the project id; the name comes from the project itself.
    EXPECT_EQ(t["project_name"], "app");
    EXPECT_EQ(t["origin_session"], "s1");
}

TEST_F(IdeasTest, EachStatusCommandSetsItsStatusFromAnyStatusAndLogsItsKind) {
    struct Case {
        const char* command;
        Json extra;
        const char* from;
        const char* to;
        const char* kind;  // empty: no event
    };
    // Most commands log even when the status stays the same: archive on an archived idea still
    // writes its event. Approve on a pinned idea is the exception, as it keeps the pin and writes
    // nothing. Taking the pin off a new idea makes it reviewed, so set_pinned with false also
    // accepts an idea.
    const Case cases[] = {
        {"approve", Json::object(), "new", "reviewed", "approved"},
        {"approve", Json::object(), "archived", "reviewed", "approved"},
        {"approve", Json::object(), "pinned", "pinned", ""},
        {"set_pinned", {{"pinned", true}}, "new", "pinned", "pinned"},
        {"set_pinned", {{"pinned", true}}, "archived", "pinned", "pinned"},
        {"set_pinned", {{"pinned", false}}, "new", "reviewed", "unpinned"},
        {"set_pinned", {{"pinned", false}}, "pinned", "reviewed", "unpinned"},
        {"archive", Json::object(), "pinned", "archived", "archived"},
        {"archive", Json::object(), "archived", "archived", "archived"},
        {"restore", Json::object(), "archived", "reviewed", "restored"},
        {"restore", Json::object(), "new", "reviewed", "restored"},
        {"propose", Json::object(), "pinned", "new", "reproposed"},
        {"propose", Json::object(), "reviewed", "new", "reproposed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The running number keeps the ids apart in the shared store: the first case gets
        // m10000000 and the thirteenth m100000012.
        std::string id = "m1000000" + std::to_string(n++);
        SCOPED_TRACE(std::string(c.command) + " from " + c.from);
        idea({.id = id, .scope = "project", .project_id = api, .status = c.from});
        // Events pile up over the cases, so each one compares with the size just before its own
        // call.
        auto before = events().size();
        // The table is const, so the id is added to a copy of the extra arguments.
        Json args = c.extra;
        args["id"] = id;
        Json r = call_ok(c.command, args);
        EXPECT_EQ(r["id"], id);
        EXPECT_EQ(r["status"], c.to);
        // The store is read as well, so an answer that was right but never saved would fail here.
        EXPECT_EQ(stored(id).status, c.to);
        auto after = events();
        if (*c.kind == '\0') {
            EXPECT_EQ(after.size(), before);
            // This is the time the seed gives an idea. It stays when nothing was changed, while a
            // logged command has to move it, even from archived to archived.
            EXPECT_EQ(r["updated_at"], "2025-01-01T00:00:00Z");
        } else {
            ASSERT_EQ(after.size(), before + 1);
            // The detail of a status event says who did it, and the project is the one the idea
            // belongs to.
            EXPECT_EQ(after.back(), (EventRow{c.kind, id, api, "user"}));
            EXPECT_NE(r["updated_at"], "2025-01-01T00:00:00Z");
        }
    }
}

// An idea set aside because its chat was removed: a status command takes it out
// of the removal for good, so restoring the chat no longer brings it back.
TEST_F(IdeasTest, StatusCommandOnHiddenIdeaClearsItsHiddenStatus) {
    chat("s1", app_project);
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "pinned", .origin_session = "s1"});
    idea({.id = "m00000002", .scope = "project", .project_id = app_project, .status = "reviewed", .origin_session = "s1"});
    // Removing the chat keeps the former status of each idea in hidden_status, which is what
    // restoring the chat would put back.
    ASSERT_TRUE(hide_chat(db, "s1").ok());
    ASSERT_EQ(hidden_status("m00000001"), "pinned");

    EXPECT_EQ(call_ok("archive", {{"id", "m00000001"}})["status"], "archived");
    EXPECT_EQ(hidden_status("m00000001"), std::nullopt);
    // Restore works on an idea the removal has hidden, without bringing back its chat, as the next
    // line checks.
    EXPECT_EQ(call_ok("restore", {{"id", "m00000002"}})["status"], "reviewed");
    EXPECT_EQ(*is_chat_removed(db, "s1"), true);

    ASSERT_TRUE(unhide_chat(db, "s1").ok());
    // Had the hidden status survived the archive command, restoring the chat would have made this
    // idea pinned again.
    EXPECT_EQ(stored("m00000001").status, "archived");
    EXPECT_EQ(stored("m00000002").status, "reviewed");
}

// The command is two steps in a fixed order, an edit of the scope and then an approval, and each
// logs its own event.
TEST_F(IdeasTest, MakeGlobalEditsThenApproves) {
    idea({.id = "m00000001", .scope = "topic", .topic = "build", .project_id = app_project, .status = "new"});
    Json r = call_ok("make_global", {{"id", "m00000001"}});
    EXPECT_EQ(r["scope"], "global");
    EXPECT_EQ(r["status"], "reviewed");
    EXPECT_TRUE(r["topic"].is_null());
    // Both events carry the project the idea was seeded with, though its scope is already global
    // when the second is written. The detail of the edit names the old and the new scope.
    EXPECT_EQ(events(), (std::vector<EventRow>{{"edited", "m00000001", app_project, "scope topic -> global"},
                                               {"approved", "m00000001", app_project, "user"}}));
    // A change of scope alone saves no earlier version of the idea.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_versions"), 0);
}

TEST_F(IdeasTest, MakeGlobalOnGlobalIdeaLogsEditWithoutDetailAndKeepsPin) {
    idea({.id = "m00000001", .scope = "global", .status = "reviewed"});
    idea({.id = "m00000002", .scope = "global", .status = "pinned"});
    call_ok("make_global", {{"id", "m00000001"}});
    Json pinned = call_ok("make_global", {{"id", "m00000002"}});
    EXPECT_EQ(pinned["status"], "pinned");
    // Three events, not four. The scope stays global, so both edits have no detail. Approving the
    // reviewed idea is logged again, while approving the pinned one does nothing. The project is
    // null because these ideas were seeded without one.
    EXPECT_EQ(events(), (std::vector<EventRow>{{"edited", "m00000001", std::nullopt, std::nullopt},
                                               {"approved", "m00000001", std::nullopt, "user"},
                                               {"edited", "m00000002", std::nullopt, std::nullopt}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_versions"), 0);
}

TEST_F(IdeasTest, StatusCommandsRefuseBadInputAndWriteNothing) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "new"});
    struct Case {
        const char* command;
        Json args;
        const char* want;  // a part of the error text
    };
    // Two kinds of refusal: an id no idea has, matched by its full text, and a missing or
    // ill-typed argument, matched by its name. A boolean must be a real JSON boolean, so neither
    // the text true nor the number 1 will do.
    const Case cases[] = {
        {"approve", {{"id", "mffffffff"}}, "memory mffffffff not found"},
        {"archive", {{"id", "mffffffff"}}, "memory mffffffff not found"},
        {"make_global", {{"id", "mffffffff"}}, "memory mffffffff not found"},
        {"set_pinned", {{"id", "mffffffff"}, {"pinned", true}}, "memory mffffffff not found"},
        {"approve", Json::object(), "id"},
        {"approve", {{"id", 7}}, "id"},
        {"archive", {{"id", nullptr}}, "id"},
        {"propose", {{"id", Json::array({"m00000001"})}}, "id"},
        {"set_pinned", {{"id", "m00000001"}}, "pinned"},
        {"set_pinned", {{"id", "m00000001"}, {"pinned", "true"}}, "pinned"},
        {"set_pinned", {{"id", "m00000001"}, {"pinned", 1}}, "pinned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        EXPECT_THAT(call_err(c.command, c.args), ::testing::HasSubstr(c.want));
    }
    // The set_pinned cases with a bad flag name an idea that exists. Had one of them been
    // accepted, the status would have left new and an event would be here.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(stored("m00000001").status, "new");
}

TEST_F(IdeasTest, ExtraKeysAreIgnored) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "new"});
    // The surplus keys ask for a pin, so the answer would be pinned if approve read either of
    // them.
    EXPECT_EQ(call_ok("approve", {{"id", "m00000001"}, {"status", "pinned"}, {"pinned", true}})["status"], "reviewed");
}

}  // namespace
}  // namespace noverra::test
