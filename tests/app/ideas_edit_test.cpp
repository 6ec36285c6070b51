// The editing commands through the dispatcher: create, edit, merge, promote, copy
// and delete, their answers, events and refusals. A refused or failing call
// leaves the store as it was.
#include <filesystem>

#include "app/ideas_fixture.hpp"
#include "noverra/removed.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// create_memory and edit_memory

TEST_F(IdeasTest, CreateWithOnlyANameMakesAnAcceptedGlobalUserIdea) {
    // A null projectId counts as no project. The spaces around the name are trimmed before it is
    // stored.
    Json r = call_ok("create_memory", {{"projectId", nullptr}, {"edit", {{"name", "  Use ninja  "}}}});
    EXPECT_EQ(r["name"], "Use ninja");
    EXPECT_EQ(r["description"], "");
    EXPECT_EQ(r["body"], "");
    EXPECT_EQ(r["type"], "user");
    EXPECT_EQ(r["scope"], "global");
    EXPECT_EQ(r["status"], "reviewed");
    EXPECT_EQ(r["author"], "user");
    EXPECT_TRUE(r["project_id"].is_null());
    EXPECT_EQ(r["created_at"], r["updated_at"]);
    std::string id = r["id"];
    EXPECT_TRUE(exists(id));
    // A row holds the kind, the idea, its project and a detail. The detail of a creation is the
    // author, and a global idea has no project.
    EXPECT_EQ(events(), (std::vector<EventRow>{{"created", id, std::nullopt, "user"}}));
    // Versions keep earlier texts, and a new idea has none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_versions"), 0);
}

// With no scope given, the project decides: an idea created with one gets "project", without one
// "global". A null description is accepted like a missing one.
TEST_F(IdeasTest, CreateInAProjectDefaultsToProjectScope) {
    Json r = call_ok("create_memory", {{"projectId", api}, {"edit", {{"name", "n"}, {"description", nullptr}}}});
    EXPECT_EQ(r["scope"], "project");
    EXPECT_EQ(r["project_id"], api);
    EXPECT_EQ(r["project_name"], "api");
    // The snake-case key is not the argument: the idea has no project.
    Json g = call_ok("create_memory", {{"project_id", api}, {"edit", {{"name", "n2"}}}});
    EXPECT_EQ(g["scope"], "global");
    EXPECT_TRUE(g["project_id"].is_null());
}

TEST_F(IdeasTest, CreateRefusalsWriteNothing) {
    struct Case {
        Json args;
        const char* want;
    };
    // The name of 121 characters must be refused with a message that mentions 120. A topic of only
    // blanks counts as no topic, and an unknown project is refused before anything is written. For
    // arguments of the wrong type it is enough that the message names the argument or field.
    const Case cases[] = {
        {{{"edit", Json::object()}}, "name is required"},
        {{{"edit", {{"name", ""}}}}, "name is required"},
        {{{"edit", {{"name", std::string(121, 'x')}}}}, "120"},
        {{{"edit", {{"name", "n"}, {"type", "note"}}}}, "invalid type or scope"},
        {{{"edit", {{"name", "n"}, {"scope", "team"}}}}, "invalid type or scope"},
        {{{"edit", {{"name", "n"}, {"scope", "project"}}}}, "a project or topic memory needs a project"},
        {{{"projectId", 1}, {"edit", {{"name", "n"}, {"scope", "topic"}}}}, "a topic memory needs a topic"},
        {{{"projectId", 1}, {"edit", {{"name", "n"}, {"scope", "topic"}, {"topic", " \t "}}}},
         "a topic memory needs a topic"},
        {{{"projectId", 999}, {"edit", {{"name", "n"}}}}, "project 999 not found"},
        {{{"projectId", "1"}, {"edit", {{"name", "n"}}}}, "projectId"},
        {{{"projectId", 1.5}, {"edit", {{"name", "n"}}}}, "projectId"},
        {Json::object(), "edit"},
        {{{"edit", nullptr}}, "edit"},
        {{{"edit", "name"}}, "edit"},
        {{{"edit", Json::array({"n"})}}, "edit"},
        {{{"edit", {{"name", 5}}}}, "name"},
        {{{"edit", {{"name", "n"}, {"topic", false}}}}, "topic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_THAT(call_err("create_memory", c.args), HasSubstr(c.want));
    }
    // Checked once after all the cases, so a single row written by any refused call fails the
    // test.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 0);
    EXPECT_TRUE(events().empty());
}

// Editing counts as accepting: even with no field given, the status goes from new to reviewed and
// an "edited" event is written. As no text changed, no version is kept and the event has no
// detail.
TEST_F(IdeasTest, EmptyEditAcceptsAProposedIdeaWithoutAVersion) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "new"});
    Json r = call_ok("edit_memory", {{"id", "m00000001"}, {"edit", Json::object()}});
    EXPECT_EQ(r["status"], "reviewed");
    EXPECT_NE(r["updated_at"], "2025-01-01T00:00:00Z");
    EXPECT_EQ(events(), (std::vector<EventRow>{{"edited", "m00000001", app_project, std::nullopt}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_versions"), 0);
}

TEST_F(IdeasTest, EditScopeChangesAndVersions) {
    idea({.id = "m00000001", .name = "old", .scope = "topic", .topic = "build", .project_id = app_project,
          .status = "pinned"});
    idea({.id = "m00000002", .scope = "global", .status = "reviewed"});

    // The topic sent along is dropped, because a project-scoped idea has none. The pin survives
    // the edit; it is not lowered to reviewed.
    Json r = call_ok("edit_memory", {{"id", "m00000001"}, {"edit", {{"scope", "project"}, {"topic", "kept?"}}}});
    EXPECT_EQ(r["scope"], "project");
    EXPECT_TRUE(r["topic"].is_null());
    EXPECT_EQ(r["status"], "pinned");
    EXPECT_EQ(events().back(), (EventRow{"edited", "m00000001", app_project, "scope topic -> project"}));

    Json t = call_ok("edit_memory",
                     {{"id", "m00000001"}, {"edit", {{"name", "new"}, {"scope", "topic"}, {"topic", " Big Data "}}}});
    EXPECT_EQ(t["name"], "new");
    // The topic is trimmed, put in lower case and joined with a hyphen: " Big Data " becomes
    // "big-data". It is also entered among the project's topics in that form.
    EXPECT_EQ(t["topic"], "big-data");
    // The version holds the text from before the edit, hence the old name.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_versions WHERE memory_id = 'm00000001' AND name = 'old'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_topics WHERE topic = 'big-data'"), 1);

    // A project scope needs no project when editing.
    Json g = call_ok("edit_memory", {{"id", "m00000002"}, {"edit", {{"scope", "project"}}}});
    // Creating an idea with this scope and no project is refused; editing one into the same state
    // is allowed.
    EXPECT_EQ(g["scope"], "project");
    EXPECT_TRUE(g["project_id"].is_null());
}

TEST_F(IdeasTest, EditRefusalsLeaveTheIdeaAsItWas) {
    idea({.id = "m00000001", .name = "keep me", .scope = "project", .project_id = app_project, .status = "new"});
    struct Case {
        Json args;
        const char* want;
    };
    // Several cases pair a valid new name with a bad scope or topic. The name must not be stored
    // when another part of the same edit is refused.
    const Case cases[] = {
        {{{"id", "mffffffff"}, {"edit", {{"name", "x"}}}}, "memory mffffffff not found"},
        {{{"id", "m00000001"}, {"edit", {{"name", ""}}}}, "name is required"},
        {{{"id", "m00000001"}, {"edit", {{"name", "x"}, {"scope", "topic"}}}}, "a topic memory needs a topic"},
        {{{"id", "m00000001"}, {"edit", {{"name", "x"}, {"scope", "topic"}, {"topic", "  "}}}},
         "a topic memory needs a topic"},
        {{{"id", "m00000001"}, {"edit", {{"type", "rule"}}}}, "invalid type or scope"},
        {{{"id", "m00000001"}}, "edit"},
        {{{"edit", {{"name", "x"}}}}, "id"},
        {{{"id", "m00000001"}, {"edit", {{"body", Json::array()}}}}, "body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_THAT(call_err("edit_memory", c.args), HasSubstr(c.want));
    }
    Memory m = stored("m00000001");
    EXPECT_EQ(m.name, "keep me");
    // A successful edit, even an empty one, would have made this "reviewed", so "new" shows that
    // the refused calls stopped before accepting the idea.
    EXPECT_EQ(m.status, "new");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_versions"), 0);
}

// ---------------------------------------------------------------------------
// merge and promote

TEST_F(IdeasTest, MergeArchivesTheOthersAndAcceptsTheKeptIdea) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "new"});
    idea({.id = "m00000002", .scope = "project", .project_id = api, .status = "reviewed"});
    // The kept idea may appear among the ids and is passed over. The ids are not reduced to
    // distinct ones: m00000002 is listed twice and leaves two "merged" events.
    Json r = call_ok("merge", {{"keep", "m00000001"}, {"ids", {"m00000001", "m00000002", "m00000002"}}});
    EXPECT_EQ(r["id"], "m00000001");
    EXPECT_EQ(r["status"], "reviewed");
    EXPECT_EQ(stored("m00000002").status, "archived");
    // The folds come first and the acceptance last. Each "merged" event carries the project of the
    // folded idea, here api, not that of the kept one.
    EXPECT_EQ(events(), (std::vector<EventRow>{{"merged", "m00000002", api, "into m00000001"},
                                               {"merged", "m00000002", api, "into m00000001"},
                                               {"approved", "m00000001", app_project, "user"}}));
}

TEST_F(IdeasTest, MergeWithNothingToFoldOnlyAccepts) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "new"});
    EXPECT_EQ(call_ok("merge", {{"keep", "m00000001"}, {"ids", Json::array()}})["status"], "reviewed");
    // By now the idea is already reviewed; merging it with itself still succeeds and folds
    // nothing.
    EXPECT_EQ(call_ok("merge", {{"keep", "m00000001"}, {"ids", {"m00000001"}}})["status"], "reviewed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'merged'"), 0);
}

// Promoting needs no approval step here, since a pinned idea is already accepted. That is why the
// events show the scope change and the fold but no "approved".
TEST_F(IdeasTest, PromoteMakesKeptGlobalKeepsItsPinAndArchivesTheOthers) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "pinned"});
    idea({.id = "m00000002", .scope = "project", .project_id = api, .status = "reviewed"});
    Json r = call_ok("promote", {{"keep", "m00000001"}, {"ids", {"m00000002"}}});
    EXPECT_EQ(r["scope"], "global");
    EXPECT_EQ(r["status"], "pinned");
    EXPECT_EQ(stored("m00000002").status, "archived");
    // The scope change comes before the folds and is recorded under the project the idea had until
    // then.
    EXPECT_EQ(events(), (std::vector<EventRow>{{"edited", "m00000001", app_project, "scope project -> global"},
                                               {"merged", "m00000002", api, "into m00000001"}}));
}

// An unknown id among the ideas to fold ends the call with nothing changed: the
// kept idea is neither made global nor accepted, no other idea is archived.
TEST_F(IdeasTest, MergeAndPromoteWithAnUnknownIdChangeNothing) {
    // The valid m00000002 is listed before the unknown id. If the ideas were folded and saved one
    // at a time, it would already be archived when the call fails.
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "new"});
    idea({.id = "m00000002", .scope = "project", .project_id = api, .status = "reviewed"});
    for (const char* command : {"merge", "promote"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call_err(command, {{"keep", "m00000001"}, {"ids", {"m00000002", "mffffffff"}}}),
                  "memory mffffffff not found");
        EXPECT_EQ(call_err(command, {{"keep", "mfffffffe"}, {"ids", {"m00000002"}}}), "memory mfffffffe not found");
        // One element of the wrong type spoils the whole list, even after a valid one.
        EXPECT_THAT(call_err(command, {{"keep", "m00000001"}, {"ids", {"m00000002", 3}}}), HasSubstr("ids"));
        EXPECT_THAT(call_err(command, {{"keep", "m00000001"}, {"ids", "m00000002"}}), HasSubstr("ids"));
        EXPECT_THAT(call_err(command, {{"ids", {"m00000002"}}}), HasSubstr("keep"));
    }
    EXPECT_EQ(stored("m00000001").scope, "project");
    EXPECT_EQ(stored("m00000001").status, "new");
    EXPECT_EQ(stored("m00000002").status, "reviewed");
    EXPECT_TRUE(events().empty());
    // A failed call must also close its transaction; left open, it would take in whatever runs
    // next on this connection.
    EXPECT_FALSE(app->mnem.db.in_transaction());
}

// ---------------------------------------------------------------------------
// copy_ideas

class CopyTest : public IdeasTest {
protected:
    // The base fixture comes first, because the project is made through its database. This third
    // project is a target separate from app and api, which own the ideas to copy.
    void SetUp() override {
        IdeasTest::SetUp();
        web = *ensure_project(db, "/work/web");
    }
    // Keeps the order of the answer, so the tests can also check which ideas were copied first.
    std::vector<std::string> names_of(const Json& copies) {
        std::vector<std::string> out;
        for (const auto& c : copies) out.push_back(c["name"]);
        return out;
    }
    int64_t web = 0;
};

// The text, type and scope come from the source; the id, status, author and origin are the copy's
// own. The source is pinned and belongs to a session, yet the copy is only reviewed and has no
// session.
TEST_F(CopyTest, CopiesAreNewAcceptedUserIdeasOfTheTarget) {
    idea({.id = "m00000001", .name = "Retry once", .description = "d", .body = "b", .type = "feedback",
          .scope = "project", .project_id = app_project, .status = "pinned", .origin_session = "s1"});
    Json r = call_ok("copy_ideas", {{"ids", {"m00000001"}}, {"project", web}});
    // ASSERT, because r[0] is read next.
    ASSERT_EQ(r.size(), 1u);
    const Json& c = r[0];
    EXPECT_NE(c["id"], "m00000001");
    EXPECT_EQ(c["name"], "Retry once");
    EXPECT_EQ(c["description"], "d");
    EXPECT_EQ(c["body"], "b");
    EXPECT_EQ(c["type"], "feedback");
    EXPECT_EQ(c["scope"], "project");
    EXPECT_EQ(c["project_id"], web);
    EXPECT_EQ(c["status"], "reviewed");
    EXPECT_EQ(c["author"], "user");
    EXPECT_TRUE(c["origin_session"].is_null());
    EXPECT_TRUE(c["source_path"].is_null());
    std::string id = c["id"];
    // Each copy leaves two events, the creation and then the copy. The second one's detail names
    // the source as project and id, "app (m00000001)".
    EXPECT_EQ(events(), (std::vector<EventRow>{{"created", id, web, "user"}, {"copied", id, web, "app (m00000001)"}}));
    EXPECT_EQ(stored("m00000001").status, "pinned");
}

// Names are compared without regard to case or surrounding blanks, including the no-break space
// and letters outside ASCII. The comparison covers both the ideas already in the target and the
// copies made earlier in the same call.
TEST_F(CopyTest, SkipsGlobalDiscardedOwnAndSameNamedIdeas) {
    idea({.id = "m00000001", .name = "Global", .scope = "global", .status = "reviewed"});
    idea({.id = "m00000002", .name = "Gone", .scope = "project", .project_id = app_project, .status = "archived"});
    idea({.id = "m00000003", .name = "Mine", .scope = "project", .project_id = web, .status = "reviewed"});
    idea({.id = "m00000004", .name = "Lint first", .scope = "project", .project_id = app_project});
    idea({.id = "m00000005", .name = "  LINT FIRST\u00a0", .scope = "project", .project_id = api});
    idea({.id = "m00000006", .name = "already there", .scope = "project", .project_id = api});
    // An idea that is only proposed still holds its name in the target, so m00000006 is not
    // copied.
    idea({.id = "m00000007", .name = "Already There", .scope = "project", .project_id = web, .status = "new"});
    idea({.id = "m00000008", .name = "ÉCOLE", .scope = "project", .project_id = api});
    idea({.id = "m00000009", .name = "école", .scope = "project", .project_id = app_project});

    // A global, a discarded and an own idea are passed over silently; when nothing is left, the
    // answer is an empty list and not an error.
    Json none = call_ok("copy_ideas", {{"ids", {"m00000001", "m00000002", "m00000003"}}, {"project", web}});
    EXPECT_EQ(none, Json::array());
    Json r = call_ok("copy_ideas",
                     {{"ids", {"m00000004", "m00000005", "m00000006", "m00000008", "m00000009"}}, {"project", web}});
    // Of 4 and 5 the first listed is copied, 6 meets the name of 7, and of 8 and 9 again the
    // first. The copies keep the spelling of their source.
    EXPECT_EQ(names_of(r), (std::vector<std::string>{"Lint first", "ÉCOLE"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'copied'"), 2);
}

// Setting a topic by an edit enters it among the project's topics; copying a topic idea does not,
// so that table stays empty.
TEST_F(CopyTest, TopicIdeaStaysATopicIdeaWithoutTouchingTheTargetsTopics) {
    idea({.id = "m00000001", .scope = "topic", .topic = "build", .project_id = app_project});
    Json r = call_ok("copy_ideas", {{"ids", {"m00000001"}}, {"project", web}});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["scope"], "topic");
    EXPECT_EQ(r[0]["topic"], "build");
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_topics"), 0);
}

TEST_F(CopyTest, IdeaWithoutProjectNamesItsProjectAsQuestionMark) {
    idea({.id = "m00000001", .scope = "project", .project_id = std::nullopt});
    Json r = call_ok("copy_ideas", {{"ids", {"m00000001"}}, {"project", web}});
    ASSERT_EQ(r.size(), 1u);
    // The detail keeps its usual form, with a question mark where the project's name would stand.
    EXPECT_EQ(events().back(), (EventRow{"copied", r[0]["id"].get<std::string>(), web, "? (m00000001)"}));
}

TEST_F(CopyTest, AnyExistingProjectIsATargetPrivateAndRemovedIncluded) {
    idea({.id = "m00000001", .name = "one", .scope = "project", .project_id = app_project});
    ASSERT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = ?1", web).ok());
    EXPECT_EQ(call_ok("copy_ideas", {{"ids", {"m00000001"}}, {"project", web}}).size(), 1u);
    ASSERT_TRUE(hide_project(db, api).ok());
    // The same idea is copied a second time without being skipped, because names are compared
    // within the target project alone.
    EXPECT_EQ(call_ok("copy_ideas", {{"ids", {"m00000001"}}, {"project", api}}).size(), 1u);
}

// A bad target or an unknown idea in the middle of the list: nothing is copied,
// not even the ideas listed before it.
TEST_F(CopyTest, RefusalsCopyNothing) {
    idea({.id = "m00000001", .name = "one", .scope = "project", .project_id = app_project});
    struct Case {
        Json args;
        const char* want;
    };
    // In the second case the valid idea stands before the unknown one, so copying as the list is
    // read would leave a row behind.
    const Case cases[] = {
        {{{"ids", {"m00000001"}}, {"project", 999}}, "Query returned no rows"},
        {{{"ids", {"m00000001", "mffffffff"}}, {"project", web}}, "memory mffffffff not found"},
        {{{"ids", {"m00000001"}}, {"project", nullptr}}, "project"},
        {{{"ids", {"m00000001"}}, {"project", "3"}}, "project"},
        {{{"ids", {"m00000001"}}}, "project"},
        {{{"ids", nullptr}, {"project", web}}, "ids"},
        {{{"ids", {{{"id", "m00000001"}}}}, {"project", web}}, "ids"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_THAT(call_err("copy_ideas", c.args), HasSubstr(c.want));
    }
    // The one remaining row is the source idea itself.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 1);
    EXPECT_TRUE(events().empty());
    // An empty list is no refusal: it succeeds and copies nothing.
    EXPECT_EQ(call_ok("copy_ideas", {{"ids", Json::array()}, {"project", web}}), Json::array());
}

// ---------------------------------------------------------------------------
// delete_idea

class DeleteTest : public IdeasTest {
protected:
    // A discarded idea imported from a memory file at `path`.
    void imported(const std::string& id, const fs::path& path) {
        // Archived from the start, because the status is checked as well and any other would be
        // refused whatever the file's state.
        idea({.id = id, .name = "from file", .scope = "project", .project_id = app_project, .status = "archived",
              .author = "import"});
        ASSERT_TRUE(db.execute("UPDATE memories SET source_path = ?1 WHERE id = ?2", path.string(), id).ok());
    }
};

TEST_F(DeleteTest, DiscardedIdeaGoesWithItsVersionsAndSharesAndItsEventsStay) {
    idea({.id = "m00000001", .name = "bye", .scope = "project", .project_id = app_project, .status = "reviewed"});
    call_ok("share_ideas", {{"ids", {"m00000001"}}, {"targets", {api}}});
    // Changing the body is what creates the one version counted below, so the deletion has
    // something to clear.
    call_ok("edit_memory", {{"id", "m00000001"}, {"edit", {{"body", "changed"}}}});
    call_ok("archive", {{"id", "m00000001"}});
    ASSERT_EQ(count("SELECT COUNT(*) FROM memory_versions"), 1);

    // There is no record left to return, so a successful deletion answers null.
    EXPECT_TRUE(call_ok("delete_idea", {{"id", "m00000001"}}).is_null());
    EXPECT_FALSE(exists("m00000001"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_versions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_shares"), 0);
    // Four calls touched the idea and each left one event: the share, the edit, the discard and
    // the deletion.
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE memory_id = 'm00000001'"), 4);
    // The detail keeps the idea's name, which can no longer be looked up once the row is gone.
    EXPECT_EQ(events().back(), (EventRow{"deleted", "m00000001", app_project, "bye"}));
    // The full-text index must lose its entry too, or a search could still match a deleted idea.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories_fts WHERE memories_fts MATCH 'bye'"), 0);
}

TEST_F(DeleteTest, OnlyAPlainlyDiscardedIdeaCanBeDeleted) {
    chat("s1", app_project);
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "reviewed"});
    idea({.id = "m00000002", .scope = "project", .project_id = app_project, .status = "new", .origin_session = "s1"});
    // Hiding the chat makes its proposed idea read as archived, though nobody discarded it. The
    // status alone therefore does not decide whether an idea may be deleted.
    ASSERT_TRUE(hide_chat(db, "s1").ok());
    ASSERT_EQ(stored("m00000002").status, "archived");
    // Counted after the hiding, so that only events added by the refused deletions would make a
    // difference.
    auto before = events().size();
    for (const char* id : {"m00000001", "m00000002"})
        EXPECT_EQ(call_err("delete_idea", {{"id", id}}), "only a discarded idea can be deleted: discard it first");
    EXPECT_EQ(call_err("delete_idea", {{"id", "mffffffff"}}), "memory mffffffff not found");
    EXPECT_THAT(call_err("delete_idea", Json::object()), HasSubstr("id"));
    EXPECT_TRUE(exists("m00000001") && exists("m00000002"));
    EXPECT_EQ(events().size(), before);
}

TEST_F(DeleteTest, ImportedIdeaStaysWhileItsMemoryFileExists) {
    const std::string kept = "this idea comes from a Claude Code memory file that still exists: it stays discarded here";
    fs::path file = root / "memory" / "note.md";
    write_file(file, "---\nname: from file\n---\nbody\n");
    fs::path link = root / "memory" / "link.md";
    // A link to an existing file counts as that file, so an idea imported through it is held back
    // as well.
    fs::create_symlink(file, link);
    imported("m00000001", file);
    imported("m00000002", link);
    EXPECT_EQ(call_err("delete_idea", {{"id", "m00000001"}}), kept);
    EXPECT_EQ(call_err("delete_idea", {{"id", "m00000002"}}), kept);

    fs::remove(file);  // the link now dangles
    // With the file gone, both ideas can be deleted: the one with the direct path and the one
    // whose link leads nowhere.
    EXPECT_TRUE(call_ok("delete_idea", {{"id", "m00000001"}}).is_null());
    EXPECT_TRUE(call_ok("delete_idea", {{"id", "m00000002"}}).is_null());

    // Something other than a regular file at the path does not hold the idea back.
    fs::create_directories(root / "memory" / "dir.md");
    imported("m00000003", root / "memory" / "dir.md");
    EXPECT_TRUE(call_ok("delete_idea", {{"id", "m00000003"}}).is_null());
    EXPECT_FALSE(exists("m00000001") || exists("m00000002") || exists("m00000003"));
}

}  // namespace
}  // namespace noverra::test
