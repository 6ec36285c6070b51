// Saving and updating ideas through the tools: the scope rules, the statuses,
// the near-duplicates, the versions and the events.

#include <sqlite3.h>

#include "noverra/removed.hpp"
#include "support/mcp_fixture.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

// Runs the idea tools and compares their exact answer text, then reads the database back to see
// what was stored. Most tests go through call(): save() wraps the calls that must succeed and
// yields the new id, refusal() wraps those that must fail and yields the full error text, and
// col(), count() and events() show the effect. The current project follows ctx.project_dir and the
// current chat can come from CLAUDE_CODE_SESSION_ID, so changing either alters what later calls in
// the same test do. Tests that install an SQLite authorizer on ctx.db take it off again before
// they end.
class IdeaToolsTest : public McpTest {
protected:
    // A complete, valid request of scope project with neither "topic" nor "asked", so by default
    // the idea is stored as proposed. Tests overwrite single keys of it to change one thing at a
    // time.
    json save_args(std::string name, std::string description = "what it is") {
        return {{"name", std::move(name)}, {"description", std::move(description)}, {"body", "the fact"},
                {"type", "project"}, {"scope", "project"}};
    }
    // Saves and returns the new idea's id.
    std::string save(const json& args) {
        // The checks here are EXPECT, not ASSERT, because a GoogleTest ASSERT can only be used in
        // a function that returns void. On failure the empty id makes the caller's own checks fail
        // too.
        auto r = call("mnem_save", args);
        EXPECT_TRUE(r.ok()) << r.error().full_form();
        if (!r) return "";
        EXPECT_EQ(r->rfind("Saved m", 0), 0u) << *r;
        // "Saved " takes 6 characters and an id 9, the letter m and eight more: "Saved m00000020
        // as ..." gives "m00000020". Another id length would break this cut here and in the tests
        // that repeat it.
        return r->substr(6, 9);
    }
    // The reverse of save(): a call that succeeds by mistake fails the test and prints its answer,
    // and the empty string returned then matches none of the expected messages.
    std::string refusal(const std::string& tool, const json& args) {
        auto r = call(tool, args);
        EXPECT_FALSE(r.ok()) << *r;
        return r ? std::string() : r.error().full_form();
    }
    // The column is joined into the SQL because a name cannot be a bound parameter. The cast to
    // text lets numbers such as project_id be compared with std::to_string, and "<null>" keeps an
    // empty column apart from "<no row>", an id that was not found.
    std::string col(const std::string& id, const std::string& column) {
        // Column names come from the tests themselves.
        auto v = db.query_text("SELECT COALESCE(CAST(" + column + " AS TEXT), '<null>') FROM memories WHERE id = ?1", id);
        return v.ok() && v->has_value() ? **v : "<no row>";
    }
    // A query that yields no value gives -1, which no COUNT can return, so it cannot pass for an
    // expected zero.
    int64_t count(const std::string& sql) { return db.query_int(sql)->value_or(-1); }
};

TEST_F(IdeaToolsTest, SaveStoresAProposedIdeaOfTheCurrentChat) {
    // The test names no session itself, yet the idea must end up with this chat as its origin.
    add_chat("chat-1", project_id, "2025-01-01T00:00:00Z", {{"briefing_tokens", "5"}});
    // The three texts are padded with spaces, a tab and line feeds, because the stored values
    // further down must come back trimmed.
    json args = save_args("  Use pnpm \t", " why ");
    args["body"] = "\nbody text\n";
    args["topic"] = "supabase";  // ignored for scope project
    auto r = call("mnem_save", args);
    ASSERT_TRUE(r.ok()) << r.error().full_form();
    std::string id = r->substr(6, 9);
    EXPECT_EQ(*r, "Saved " + id +
                      " as project:app. It is a proposed idea: it reaches briefings and searches once the user "
                      "accepts it on the Noverra map.\n");
    auto m = *get_memory(db, id);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->name, "Use pnpm");
    EXPECT_EQ(m->description, "why");
    EXPECT_EQ(m->body, "body text");
    EXPECT_EQ(m->status, "new");
    EXPECT_EQ(m->author, "claude");
    EXPECT_EQ(m->topic, std::nullopt);
    EXPECT_EQ(m->origin_session, "chat-1");
    // A fresh idea counts as not yet changed, so both times must be the same value and not two
    // separate readings of the clock.
    EXPECT_EQ(m->created_at, m->updated_at);
    // The ignored topic must not leak into the project's own topic list either.
    EXPECT_TRUE(get_project(db, project_id)->topics.empty());
    // An event reads kind, idea, project, chat and detail, with "-" for a part that has no value.
    // Comparing the whole list also proves that the save wrote exactly one event.
    EXPECT_EQ(events(), (std::vector<std::string>{"created|" + id + "|" + std::to_string(project_id) + "|chat-1|-"}));
}

TEST_F(IdeaToolsTest, SaveAskedByTheUserIsAcceptedAtOnce) {
    json args = save_args("Deploy on Fridays");
    args["scope"] = "topic";
    // The topic is normalised before it is stored: "  Web Dev " loses its outer spaces, goes to
    // lower case and gets a hyphen for the inner space, giving "web-dev" in the answer, the idea
    // and the project's topics.
    args["topic"] = "  Web Dev ";
    args["asked"] = true;
    auto r = call("mnem_save", args);
    ASSERT_TRUE(r.ok()) << r.error().full_form();
    std::string id = r->substr(6, 9);
    EXPECT_EQ(*r, "Saved " + id +
                      " as topic:web-dev, accepted because the user asked for it: it reaches briefings and searches "
                      "now.\n");
    EXPECT_EQ(col(id, "status"), "reviewed");
    EXPECT_EQ(col(id, "topic"), "web-dev");
    EXPECT_EQ(get_project(db, project_id)->topics, std::vector<std::string>{"web-dev"});
    // No chat was added in this test, so the chat part is "-", while the detail records why the
    // idea skipped the proposed state.
    EXPECT_EQ(events().at(0), "created|" + id + "|" + std::to_string(project_id) + "|-|asked by the user");
    args["asked"] = "yes";  // only a JSON true counts
    // The same name and topic are saved a second time here: a duplicate is stored as an idea of
    // its own, not refused.
    EXPECT_EQ(col(save(args), "status"), "new");
}

TEST_F(IdeaToolsTest, SaveRefusalsWriteNothing) {
    int64_t secret = add_project("secret", true);
    struct Case {
        json args;
        std::string error;
    };
    // Starts from valid arguments and overwrites only the given keys, so each refusal can be
    // traced to the one rule its case breaks.
    auto with = [&](std::initializer_list<std::pair<const char*, json>> changes) {
        json a = save_args("Name");
        for (const auto& [k, v] : changes) a[k] = v;
        return a;
    };
    // A value of the wrong type or null counts as missing, while a text of only blanks is present
    // but empty and gets another message. 121 characters is one over the limit of 120, "Feedback"
    // shows that types are case-sensitive, and a blank topic is treated like no topic.
    const std::vector<Case> cases = {
        {json::object(), "missing required argument: name"},
        {{{"name", 5}, {"description", "d"}, {"body", "b"}, {"scope", "project"}}, "missing required argument: name"},
        {with({{"body", nullptr}}), "missing required argument: body"},
        {with({{"name", " \t "}}), "name is required"},
        {with({{"name", std::string(121, 'n')}}), "name is too long (max 120 characters)"},
        {with({{"type", "Feedback"}}), "type must be one of: user, feedback, project, reference"},
        {with({{"scope", "team"}}), "scope must be one of: global, topic, project"},
        {with({{"scope", "topic"}, {"topic", "   "}}), "scope \"topic\" needs a topic, e.g. \"supabase\" or \"stripe\""},
        {with({{"scope", "topic"}}), "scope \"topic\" needs a topic, e.g. \"supabase\" or \"stripe\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(refusal("mnem_save", c.args), c.error);
    }
    // Moving the project folder makes the private project the current one for the calls that
    // follow.
    ctx.project_dir = root / "work" / "secret";
    EXPECT_EQ(refusal("mnem_save", with({{"scope", "global"}})),
              "Project secret is private: its memories never leave it. Save with scope \"project\"; the user can "
              "promote it from the Noverra dashboard.");
    // Must run before the next save, which succeeds: zero rows here shows that none of the
    // refusals above stored anything.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 0);
    // Scope project is allowed inside a private project. This one idea is the 1 that both counts
    // at the end of the test expect.
    EXPECT_EQ(col(save(with({})), "project_id"), std::to_string(secret));

    ctx.project_dir = project_dir;
    ASSERT_TRUE(hide_project(db, project_id).ok());
    // The request is valid apart from the removed project, and it brings a new topic, so the check
    // on topics below can show that a refused save does not record it.
    EXPECT_EQ(refusal("mnem_save", with({{"scope", "topic"}, {"topic", "ops"}})),
              "The user removed this project from Noverra: nothing is saved here until they bring it back from the "
              "app (Settings, \"Removed from Noverra\").");
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 1);
    EXPECT_TRUE(get_project(db, project_id)->topics.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'created'"), 1);
}

TEST_F(IdeaToolsTest, SaveIntoAnotherChat) {
    int64_t other = add_project("other");
    add_chat("past", other, "2025-01-01T00:00:00Z");
    add_chat("orphan", std::nullopt, "2025-01-01T00:00:00Z");
    // This id has no chat row in the database, yet it is still stored as the origin of an idea
    // saved in the current chat.
    setenv("CLAUDE_CODE_SESSION_ID", "now", 1);

    json args = save_args("From the past");
    args["chat"] = "  past ";
    // The idea follows the chat it is saved into: it takes that chat's project, not the one of the
    // current folder, and its event does the same.
    std::string id = save(args);
    EXPECT_EQ(col(id, "origin_session"), "past");
    EXPECT_EQ(col(id, "project_id"), std::to_string(other));
    EXPECT_EQ(events().back(), "created|" + id + "|" + std::to_string(other) + "|past|-");

    // A blank chat counts as not given, so the save falls back to the current chat instead of
    // failing on an unknown id.
    args["chat"] = "   ";
    EXPECT_EQ(col(save(args), "origin_session"), "now");
    args["chat"] = 7;  // not a text: the current chat
    EXPECT_EQ(col(save(args), "origin_session"), "now");
    // The error repeats the argument as it was sent, hence the two spaces before "nope", although
    // "  past " above was found with its padding.
    args["chat"] = " nope";
    EXPECT_EQ(refusal("mnem_save", args), "No chat with id  nope. Use mnem_chats_pending to find ids.");
    // An idea saved into a chat needs that chat's project, so a chat without one is refused and
    // does not fall back to the current project.
    args["chat"] = "orphan";
    EXPECT_EQ(refusal("mnem_save", args), "chat orphan has no project");
    // The chat is looked at before the other arguments.
    EXPECT_EQ(refusal("mnem_save", {{"chat", "nope"}}), "No chat with id nope. Use mnem_chats_pending to find ids.");
}

// A tool call looks its project up first and saves afterwards. In between, the
// import of another session may prune the project of a scratch folder while it
// still has no idea and no chat: the idea must still be saved, into the project
// of that folder, and never refused on a project that is gone.
TEST_F(IdeaToolsTest, SaveWhoseProjectWasPrunedSinceTheLookUp) {
    const std::string scratch = "/tmp/noverra-save-scratch";
    int64_t pruned = *ensure_project(db, scratch);
    // The context is built while the project row exists and the row is deleted afterwards, which
    // leaves the context with an id that is no longer in the table.
    ToolContext tc{*get_project(db, pruned), std::nullopt, db};
    ASSERT_TRUE(db.execute("DELETE FROM projects WHERE id = ?1", pruned).ok());

    // save_memory is called directly so that the deletion falls between the look-up and the save.
    // The topic is there to check that it reaches the recreated project as well.
    auto saved = save_memory(tc, {.name = "Keep the scratch notes", .description = "why", .body = "the fact",
                                  .type = "project", .scope = "topic", .topic = "Ops"});
    ASSERT_TRUE(saved.ok()) << saved.error().full_form();
    const Memory& m = saved->memory;
    ASSERT_TRUE(m.project_id.has_value());
    // Joins to the project and compares its folder, because the recreated row may have any id,
    // even the old one again.
    EXPECT_EQ(*db.query_text("SELECT p.root FROM memories m JOIN projects p ON p.id = m.project_id WHERE m.id = ?1",
                             m.id),
              scratch);
    EXPECT_EQ(*db.query_text("SELECT topic FROM project_topics WHERE project_id = ?1", *m.project_id), "ops");
    // The event must carry the id of the project the idea was stored in, so the expected value is
    // read back from the idea's row.
    EXPECT_EQ(events(), (std::vector<std::string>{"created|" + m.id + "|" + col(m.id, "project_id") + "|-|-"}));
}

TEST_F(IdeaToolsTest, SaveNamesNearDuplicates) {
    std::string first = save(save_args("Postgres connection pooling", "use pgbouncer in transaction mode"));
    // Accepts the first idea directly in the database, the step the user would take on the map.
    ASSERT_TRUE(db.execute("UPDATE memories SET status = 'reviewed' WHERE id = ?1", first).ok());
    auto r = call("mnem_save", save_args("Postgres connection pooling", "use pgbouncer in transaction mode"));
    ASSERT_TRUE(r.ok()) << r.error().full_form();
    std::string id = r->substr(6, 9);
    // The new idea matches its own text best but must not be listed: its id appears only as the
    // one to forget, and the earlier idea's id as the one to merge into.
    EXPECT_EQ(*r, "Saved " + id +
                      " as project:app. It is a proposed idea: it reaches briefings and searches once the user "
                      "accepts it on the Noverra map.\n"
                      "\nPossibly related memories. If one already states this fact, merge into it with mnem_update "
                      "and then mnem_forget " + id + ":\n"
                      "- Postgres connection pooling (" + first +
                      ") [project, project:app]: use pgbouncer in transaction mode\n");

    // Words that are all stop words or too short find nothing similar.
    std::string a = save(save_args("the and for", "ab cd"));
    r = call("mnem_save", save_args("the and for", "ab cd"));
    ASSERT_TRUE(r.ok());
    // Both ideas have identical texts and still no list appears: likeness is judged by the words
    // that similarity_words keeps, and here it keeps none.
    EXPECT_EQ(r->find("Possibly related"), std::string::npos) << *r << a;
}

TEST_F(IdeaToolsTest, AtMostThreeSimilarInSearchOrder) {
    // Twelve ideas with the same name all match. The last character of the id is picked from a
    // string so that ids stay 9 long: i = 10 gives "m0000001a", where the number 10 would make it
    // one longer.
    for (int i = 0; i < 12; ++i)
        add_idea({.id = "m0000001" + std::string(1, "0123456789ab"[i]), .name = "Kafka consumer lag",
                  .description = "watch offsets " + std::to_string(i), .project_id = project_id});
    ToolContext tc{*get_project(db, project_id), std::nullopt, db};
    auto hits = search_memories(tc, {.query = "Kafka consumer lag", .limit = 12, .include_proposed = true});
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 12u);
    // The best hit plays the part of the idea just saved, which is skipped. Eleven candidates
    // remain and the cap of 3 keeps the next three in the order the search ranked them.
    auto similar = find_similar_memories(*hits, (*hits)[0].memory.id, similarity_words("Kafka consumer lag"), 3);
    ASSERT_EQ(similar.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(similar[i].id, (*hits)[i + 1].memory.id);
}

TEST_F(IdeaToolsTest, SimilarityWords) {
    // Words are split at the hyphen, put in lower case and keep their accents. "the", "user's",
    // "uno", "más" and "usuario" are dropped, so stop words cover English and Spanish. "ab" is too
    // short while the three characters of "x9z" are enough.
    EXPECT_EQ(similarity_words("The user's Día-Uno: API keys, más usuario X9z ab"),
              (std::set<std::string>{"api", "día", "keys", "x9z"}));
    // Lower-casing must work on whole Unicode text: the last sigma of the Greek word becomes the
    // final form ς, not the σ used inside a word.
    EXPECT_EQ(similarity_words("ΣΊΣΥΦΟΣ naïve"), (std::set<std::string>{"naïve", "σίσυφος"}));
    EXPECT_TRUE(similarity_words("").empty());
}

// A save whose near-duplicate search fails must not report an error after the
// idea was stored: the whole save is one transaction, so the failure stores nothing.
// The near-duplicate search only adds advice: when it fails, the idea is stored
// once and the answer says so, so Claude does not save it again.
TEST_F(IdeaToolsTest, SaveWhoseDuplicateSearchFailsIsStillSaved) {
    add_chat("chat-1", project_id, "2025-01-01T00:00:00Z", {{"briefing_tokens", "5"}});
    json args = save_args("Pin the node version");
    args["scope"] = "topic";
    args["topic"] = "node";
    // Gives the duplicate search something to find, so the missing list in the next answer comes
    // from the failed search and not from an empty store.
    std::string first = save(args);
    // Refuse the ranking function: the insert never needs it, the search always does.
    sqlite3_set_authorizer(
        ctx.db.handle(),
        [](void*, int action, const char*, const char* fn, const char*, const char*) {
            // SQLite asks the authorizer while it prepares a statement, so a statement that uses
            // bm25 fails before it runs and the others go through. The function name is null for
            // other actions and has to be tested first.
            return action == SQLITE_FUNCTION && fn && std::string_view(fn) == "bm25" ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
    auto r = call("mnem_save", args);
    // Taken off at once, because the last save of this test needs the search to work again.
    sqlite3_set_authorizer(ctx.db.handle(), nullptr, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().full_form();
    std::string id = r->substr(6, 9);
    // The answer ends after the status sentence: a failed search leaves out the list and does not
    // turn the stored save into an error.
    EXPECT_EQ(*r, "Saved " + id +
                      " as topic:node. It is a proposed idea: it reaches briefings and searches once the user "
                      "accepts it on the Noverra map.\n");
    EXPECT_EQ(col(id, "topic"), "node");
    EXPECT_EQ(count("SELECT COUNT(*) FROM memories"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM events WHERE kind = 'created'"), 2);
    // A transaction left open by the failed search would keep later writes of this connection from
    // being committed.
    EXPECT_FALSE(ctx.db.in_transaction());
    // With the search back, the same save names the earlier ones.
    r = call("mnem_save", args);
    ASSERT_TRUE(r.ok());
    EXPECT_NE(r->find("Possibly related"), std::string::npos) << *r << first;
}

// The search for near-duplicates runs after the idea is committed: other
// processes can write meanwhile, whatever the search costs on a large store.
TEST_F(IdeaToolsTest, NearDuplicateSearchRunsWithoutTheWriteLock) {
    // The authorizer is a plain C callback that cannot capture, so its results travel through this
    // struct by pointer. The second connection stands in for another process, and the starting
    // values false and -1 fail the test if the search never runs.
    struct Probe {
        Database other;
        int searches = 0;
        bool could_write = false;
        int64_t ideas_seen = -1;
    } probe{open_db()};
    // With no waiting time a held write lock makes BEGIN IMMEDIATE fail at once. Waiting would be
    // pointless, as the lock's owner is the same thread, stopped inside the callback.
    sqlite3_busy_timeout(probe.other.handle(), 0);
    sqlite3_set_authorizer(
        ctx.db.handle(),
        [](void* p, int action, const char*, const char* fn, const char*, const char*) {
            auto& pr = *static_cast<Probe*>(p);
            if (action == SQLITE_FUNCTION && fn && std::string_view(fn) == "bm25" && pr.searches++ == 0) {
                // BEGIN IMMEDIATE asks for the write lock without changing anything, and the
                // rollback gives it back before the search goes on.
                pr.could_write = pr.other.exec("BEGIN IMMEDIATE").ok() && pr.other.exec("ROLLBACK").ok();
                pr.ideas_seen = pr.other.query_int("SELECT COUNT(*) FROM memories")->value_or(-1);
            }
            return SQLITE_OK;
        },
        &probe);
    std::string id = save(save_args("Postgres connection pooling", "use pgbouncer in transaction mode"));
    // Must happen before the test returns, because the authorizer holds a pointer to the local
    // probe.
    sqlite3_set_authorizer(ctx.db.handle(), nullptr, nullptr);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(probe.searches, 1);
    EXPECT_TRUE(probe.could_write);
    // Another connection sees only committed rows, so finding the idea proves that the save was
    // committed before the search began.
    EXPECT_EQ(probe.ideas_seen, 1);
}

// When the event of a tool cannot be written, the tool's change is undone with
// it: the error Claude reads always means that nothing changed.
TEST_F(IdeaToolsTest, FailedEventUndoesTheChange) {
    // The use count starts at a known value because the snapshot includes it, so a count changed
    // by a tool would show up as a difference.
    add_idea({.id = "m00000040", .name = "Stable", .description = "d", .body = "b", .project_id = project_id,
              .use_count = 2});
    ASSERT_TRUE(add_project_topics(db, project_id, {"keep"}).ok());
    // Joins into one text what the tools below could change: ideas, versions, topics and events.
    // In SQL a NULL makes the whole joined text NULL, so at least one idea and one topic must
    // exist, and both are added above.
    auto snapshot = [&] {
        return *db.query_text(
            "SELECT (SELECT group_concat(name || status || use_count || body) FROM memories) || '|' || "
            "(SELECT COUNT(*) FROM memory_versions) || '|' || (SELECT group_concat(topic) FROM project_topics) || '|' || "
            "(SELECT COUNT(*) FROM events)");
    };
    auto before = snapshot();
    sqlite3_set_authorizer(
        ctx.db.handle(),
        [](void*, int action, const char* table, const char*, const char*, const char*) {
            // For an insert the first name passed is the table. Only inserts into events are
            // denied, so the tool's own change can go through first and then has to be undone.
            return action == SQLITE_INSERT && table && std::string_view(table) == "events" ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
    // mnem_get is in the list although it reads, because it records an event too. The calls share
    // one idea, so each relies on the one before having left no trace.
    const std::vector<std::pair<std::string, json>> calls = {
        {"mnem_save", save_args("New one")},
        {"mnem_update", {{"id", "m00000040"}, {"body", "changed"}}},
        {"mnem_forget", {{"id", "m00000040"}}},
        {"mnem_get", {{"id", "m00000040"}}},
        {"mnem_set_topics", {{"topics", {"other"}}}},
    };
    for (const auto& [tool, args] : calls) {
        SCOPED_TRACE(tool);
        // This is SQLite's own text for a denied statement, passed on unchanged as the tool's
        // error.
        EXPECT_EQ(refusal(tool, args), "not authorized");
        EXPECT_EQ(snapshot(), before);
        EXPECT_FALSE(ctx.db.in_transaction());
    }
    sqlite3_set_authorizer(ctx.db.handle(), nullptr, nullptr);
}

TEST_F(IdeaToolsTest, UpdateKeepsAVersionAndSendsBackToReview) {
    add_idea({.id = "m00000020", .name = "Lint", .description = "run lint", .body = "npm run lint",
              .scope = "topic", .topic = "js", .project_id = project_id, .status = "reviewed"});
    setenv("CLAUDE_CODE_SESSION_ID", "chat-u", 1);
    // Leaving the topic scope must also clear the topic, and the new body is trimmed as it is on a
    // save.
    auto r = call("mnem_update", {{"id", "m00000020"}, {"scope", "project"}, {"body", " npm run lint -- --fix "}});
    ASSERT_TRUE(r.ok()) << r.error().full_form();
    EXPECT_EQ(*r, "Updated m00000020 (project:app). The previous text was kept as a version.");
    EXPECT_EQ(col("m00000020", "topic"), "<null>");
    EXPECT_EQ(col("m00000020", "body"), "npm run lint -- --fix");
    EXPECT_EQ(col("m00000020", "status"), "new");
    EXPECT_EQ(col("m00000020", "author"), "claude");
    // The version row holds the body from before the update, and numbering starts at 1 for each
    // idea.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_versions WHERE memory_id = 'm00000020' AND body = 'npm run lint' "
                    "AND changed_by = 'claude' AND version = 1"),
              1);
    std::string p = std::to_string(project_id);
    // The detail names the change of scope only; the changed body leaves no mark in the event.
    EXPECT_EQ(events(), (std::vector<std::string>{"updated|m00000020|" + p + "|chat-u|scope topic -> project"}));

    // No field at all still records a version and a review; a pinned idea stays pinned.
    ASSERT_TRUE(db.execute("UPDATE memories SET status = 'pinned' WHERE id = 'm00000020'").ok());
    // A name that is not a text is ignored, so this call changes no field.
    ASSERT_TRUE(call("mnem_update", {{"id", "m00000020"}, {"name", 9}}).ok());
    EXPECT_EQ(col("m00000020", "status"), "pinned");
    EXPECT_EQ(col("m00000020", "name"), "Lint");
    EXPECT_EQ(count("SELECT MAX(version) FROM memory_versions WHERE memory_id = 'm00000020'"), 2);
    EXPECT_EQ(events().back(), "updated|m00000020|" + p + "|chat-u|-");
}

TEST_F(IdeaToolsTest, UpdateRefusals) {
    int64_t secret = add_project("secret", true);
    add_idea({.id = "m00000021", .name = "Old", .project_id = project_id, .status = "archived"});
    add_idea({.id = "m00000022", .name = std::string(130, 'n'), .project_id = project_id});
    add_idea({.id = "m00000023", .name = "Theirs", .project_id = secret});
    add_idea({.id = "m00000024", .name = "Mine", .project_id = project_id});
    // The id is trimmed for the look-up, since the idea is found and known to be archived, but the
    // message repeats it as it was sent.
    EXPECT_EQ(refusal("mnem_update", {{"id", " m00000021"}}), "Memory  m00000021 is archived. Save a new memory instead.");
    // From outside, an idea of a private project gets the same answer as an id that does not
    // exist, so the message does not reveal it.
    EXPECT_EQ(refusal("mnem_update", {{"id", "m00000023"}}), "No memory with id m00000023. Use mnem_search to find ids.");
    EXPECT_EQ(refusal("mnem_update", {{"name", "x"}}), "missing required argument: id");
    EXPECT_EQ(refusal("mnem_update", {{"id", "m00000024"}, {"scope", "topic"}}),
              "scope \"topic\" needs a topic, e.g. \"supabase\" or \"stripe\"");
    // An over-long name may stay as long as it does not grow.
    EXPECT_TRUE(call("mnem_update", {{"id", "m00000022"}, {"name", std::string(125, 'n')}}).ok());
    // The limit depends on the stored length: going from 130 to 125 was allowed just above, so now
    // 125 is stored and 126 would grow it.
    EXPECT_EQ(refusal("mnem_update", {{"id", "m00000022"}, {"name", std::string(126, 'n')}}),
              "name is too long (max 120 characters)");
    // Only the shortened name went through; the refused updates must not leave a version behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_versions"), 1);

    // The scope rules follow the idea's own project: from inside the private
    // project its idea cannot go global.
    ctx.project_dir = root / "work" / "secret";
    EXPECT_EQ(refusal("mnem_update", {{"id", "m00000023"}, {"scope", "global"}}),
              "Project secret is private: its memories never leave it. Save with scope \"project\"; the user can "
              "promote it from the Noverra dashboard.");
    // ...while this project's idea may, even when asked from there.
    ASSERT_TRUE(call("mnem_update", {{"id", "m00000024"}, {"scope", "global"}}).ok());
    EXPECT_EQ(col("m00000024", "scope"), "global");
}

}  // namespace
}  // namespace noverra::test
