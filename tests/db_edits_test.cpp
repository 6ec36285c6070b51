// The user's own work on ideas: writing, editing with versions, accepting,
// status changes, merging and promoting.
#include "noverra/import.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh store holding one project, /w/app. The helpers flatten an idea's events
// and versions into strings, so that a whole history can be compared in one expectation.
class EditsTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        project = *ensure_project(db, "/w/app");
    }
    // Goes through add_memory, so the idea gets the real defaults and a "created" event. On
    // failure it records the error and returns an empty Memory.
    Memory add(Edit e, std::optional<int64_t> p) {
        auto m = add_memory(db, p, e);
        EXPECT_TRUE(m.ok()) << m.error().full_form();
        return m.ok() ? *m : Memory{};
    }
    Memory add_named(const std::string& name) {
        Edit e;
        e.name = name;
        return add(e, project);
    }
    // Events of the idea as "kind|project|detail".
    std::vector<std::string> events(const std::string& id) {
        std::vector<std::string> out;
        // In SQL, joining text with NULL gives NULL, so every column that may be empty is wrapped
        // in COALESCE. The session comes as a fourth part. An idea without project or session
        // reads "created|none|user|", with the last bar followed by nothing.
        auto st = db.prepare(
            "SELECT kind || '|' || COALESCE(project_id, 'none') || '|' || COALESCE(detail, '') || '|' || "
            "COALESCE(session_id, '') FROM events WHERE memory_id = ?1 ORDER BY id");
        EXPECT_TRUE(st->bind(1, id).ok());
        while (*st->step()) out.push_back(*st->get_text(0));
        return out;
    }
    // Gives each version as "number:name/description/body/who". "1:Old///user" is version 1 with
    // the name Old, an empty description and an empty body, changed by the user.
    std::vector<std::string> versions(const std::string& id) {
        std::vector<std::string> out;
        auto st = db.prepare("SELECT version || ':' || name || '/' || description || '/' || body || '/' || changed_by "
                             "FROM memory_versions WHERE memory_id = ?1 ORDER BY version");
        EXPECT_TRUE(st->bind(1, id).ok());
        while (*st->step()) out.push_back(*st->get_text(0));
        return out;
    }
    std::string status_of(const std::string& id) { return *db.query_text("SELECT status FROM memories WHERE id = ?1", id).value(); }
    // Updates the row behind the library's back: no event is logged, and combinations can be set
    // that the normal calls might not give. Leaving out hidden writes NULL, so an earlier mark is
    // cleared.
    void set_row(const std::string& id, const std::string& status, const char* hidden = nullptr) {
        ASSERT_TRUE(db.execute("UPDATE memories SET status = ?1, hidden_status = ?2 WHERE id = ?3", status,
                               hidden ? std::optional<std::string>(hidden) : std::nullopt, id)
                        .ok());
    }
    std::string p() const { return std::to_string(project); }

    Database db;
    int64_t project = 0;
};

TEST_F(EditsTest, AddDefaultsAndStoredForm) {
    Edit e;
    // Outer spaces and line breaks are trimmed from both texts before they are stored.
    e.name = "  two words  ";
    e.body = "\n body \n";
    Memory g = add(e, std::nullopt);
    EXPECT_EQ(g.scope, "global");
    EXPECT_EQ(g.project_id, std::nullopt);
    EXPECT_EQ(g.name, "two words");
    EXPECT_EQ(g.body, "body");
    EXPECT_EQ(g.type, "user");
    // What the user writes counts as accepted from the start, unlike a row that gets the schema's
    // default "new".
    EXPECT_EQ(g.status, "reviewed");
    EXPECT_EQ(g.author, "user");
    EXPECT_EQ(g.created_at, g.updated_at);
    EXPECT_EQ(events(g.id), std::vector<std::string>{"created|none|user|"});
    // Versions hold former texts, so a newly added idea has none.
    EXPECT_TRUE(versions(g.id).empty());

    Memory pm = add_named("in project");
    EXPECT_EQ(pm.scope, "project");
    EXPECT_EQ(pm.project_id, project);
    EXPECT_EQ(events(pm.id), std::vector<std::string>{"created|" + p() + "|user|"});

    // A global idea may carry a project; a project-scoped one keeps a topic it was given.
    e = {};
    e.name = "g";
    e.scope = "global";
    EXPECT_EQ(add(e, project).project_id, project);
    e = {};
    e.name = "t";
    e.scope = "project";
    e.topic = " Build Tools ";
    EXPECT_EQ(add(e, project).topic, "build-tools");
    // The topic was stored as "build-tools" on the idea, but with project scope it does not join
    // the project's list. That happens with topic scope, as EditScopesAndTopics shows.
    EXPECT_EQ(get_project(db, project)->topics, std::vector<std::string>{});
}

TEST_F(EditsTest, AddRefusals) {
    struct Case {
        Edit edit;
        std::optional<int64_t> project;
        std::string message;
    };
    // An empty optional leaves the field unset, which is different from passing a blank text: the
    // cases below try both for the topic.
    auto edit = [](std::optional<std::string> name, std::optional<std::string> type, std::optional<std::string> scope,
                   std::optional<std::string> topic) {
        Edit e;
        e.name = name;
        e.type = type;
        e.scope = scope;
        e.topic = topic;
        return e;
    };
    // Types and scopes are matched exactly, so a capital letter is enough to be refused. The last
    // case has two faults, a bad type and a missing project. It expects the message about the
    // type, which fixes the order of the checks.
    std::vector<Case> cases = {
        {edit("n", "User", {}, {}), project, "invalid type or scope"},
        {edit("n", {}, "Global", {}), project, "invalid type or scope"},
        {edit("n", {}, "project", {}), std::nullopt, "a project or topic memory needs a project"},
        {edit("n", {}, "topic", "   "), project, "a topic memory needs a topic"},
        {edit("n", {}, "topic", {}), project, "a topic memory needs a topic"},
        {edit({}, {}, {}, {}), project, "name is required"},
        {edit("n", "User", "project", {}), std::nullopt, "invalid type or scope"},
    };
    for (const auto& c : cases) {
        auto m = add_memory(db, c.project, c.edit);
        ASSERT_FALSE(m.ok()) << c.message;
        EXPECT_EQ(m.error().full_form(), c.message);
    }
    // Nothing was written by any refusal.
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM memories"), 0);
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM events"), 0);
    // A project id without a row fails on the schema.
    EXPECT_FALSE(add_memory(db, 9999, edit("n", {}, {}, {})).ok());
}

TEST_F(EditsTest, EditWritesVersionsAndEvents) {
    Memory m = add_named("Old");
    // add_named leaves the idea reviewed. It is put back to "new" so that the edit has something
    // to accept.
    set_row(m.id, "new");
    Edit e;
    e.name = "New ";
    e.body = "b";
    auto edited = apply_memory_edit(db, m.id, e);
    ASSERT_TRUE(edited.ok()) << edited.error().full_form();
    EXPECT_EQ(edited->name, "New");
    EXPECT_EQ(edited->body, "b");
    EXPECT_EQ(edited->status, "reviewed");  // editing a proposed idea accepts it
    // The version holds the texts as they were before the edit; the new ones are in the idea
    // itself.
    EXPECT_EQ(versions(m.id), std::vector<std::string>{"1:Old///user"});

    // Repeating the current texts: no version, still an event and a new update time.
    ASSERT_TRUE(db.execute("UPDATE memories SET updated_at = 'earlier', status = 'new' WHERE id = ?1", m.id).ok());
    Edit same;
    same.name = "New";
    auto again = apply_memory_edit(db, m.id, same);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(versions(m.id).size(), 1u);
    EXPECT_NE(again->updated_at, "earlier");
    EXPECT_EQ(again->status, "reviewed");
    // The detail of an edit is empty here because the scope did not change.
    EXPECT_EQ(events(m.id), (std::vector<std::string>{"created|" + p() + "|user|", "edited|" + p() + "||",
                                                      "edited|" + p() + "||"}));

    // Archived and pinned ideas keep their status and removal mark.
    set_row(m.id, "archived", "pinned");
    ASSERT_TRUE(apply_memory_edit(db, m.id, e).ok());
    EXPECT_EQ(status_of(m.id), "archived");
    EXPECT_EQ(*db.query_text("SELECT hidden_status FROM memories WHERE id = ?1", m.id), "pinned");
}

TEST_F(EditsTest, EditScopesAndTopics) {
    Memory m = add_named("x");
    Edit only_topic;
    // With project scope, a topic passed to an edit is dropped without an error. Adding behaves
    // differently: there the topic is kept.
    only_topic.topic = "ignored";
    EXPECT_EQ(apply_memory_edit(db, m.id, only_topic)->topic, std::nullopt);

    Edit to_topic;
    to_topic.scope = "topic";
    to_topic.topic = "Build Tools";
    auto t = apply_memory_edit(db, m.id, to_topic);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->topic, "build-tools");
    // Moving an idea to a topic also adds that topic to the project's list, in its stored form.
    EXPECT_EQ(get_project(db, project)->topics, std::vector<std::string>{"build-tools"});

    // Staying a topic idea keeps the topic; a blank one does not fall back to it.
    Edit keep;
    keep.scope = "topic";
    EXPECT_EQ(apply_memory_edit(db, m.id, keep)->topic, "build-tools");
    Edit blank;
    blank.topic = " ";
    auto refused = apply_memory_edit(db, m.id, blank);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full_form(), "a topic memory needs a topic");

    Edit to_global;
    to_global.scope = "global";
    auto g = apply_memory_edit(db, m.id, to_global);
    EXPECT_EQ(g->topic, std::nullopt);
    // Event 0 is the creation, 1 the edit with the ignored topic and 2 the move to topic scope.
    // The detail is filled when the scope changes and stays empty otherwise.
    auto ev = events(m.id);
    EXPECT_EQ(ev.back(), "edited|" + p() + "|scope topic -> global|");
    EXPECT_EQ(ev[1], "edited|" + p() + "||");
    EXPECT_EQ(ev[2], "edited|" + p() + "|scope project -> topic|");

    Edit bad;
    bad.type = "Reference";
    EXPECT_EQ(apply_memory_edit(db, m.id, bad).error().full_form(), "invalid type or scope");
    // The same bad edit on an unknown id reports the missing idea, so the row is looked up before
    // the values are checked.
    EXPECT_EQ(apply_memory_edit(db, "m00000000", bad).error().full_form(), "memory m00000000 not found");
}

TEST_F(EditsTest, EditOfAnImportedIdeaIsWrittenBack) {
    fs::path dir = root / "projects" / "-w-app" / "memory";
    // The file has no description and no blank line after its header. The write-back below puts
    // both in, so a rewrite is visible in the layout as well as in the values.
    write_file(dir / "note.md", "---\nname: Note\ntype: user\n---\nbody");
    ImportSummary s;
    ASSERT_TRUE(import_memory_files(db, project, dir, s).ok());
    // The import made the one idea in this store, so the query needs no condition.
    std::string id = *db.query_text("SELECT id FROM memories").value();
    // Counts the write-backs logged for the idea. The count tells a file left alone from one
    // rewritten with the same content.
    auto written_back = [&] {
        return *db.query_int("SELECT COUNT(*) FROM events WHERE kind = 'written_back' AND memory_id = ?1", id).value();
    };
    // Scope and topic are not in the file: nothing is written.
    Edit scope;
    scope.scope = "global";
    ASSERT_TRUE(apply_memory_edit(db, id, scope).ok());
    EXPECT_EQ(written_back(), 0);
    // A type change alone is: no version, but the file follows.
    Edit type;
    type.type = "feedback";
    ASSERT_TRUE(apply_memory_edit(db, id, type).ok());
    EXPECT_EQ(written_back(), 1);
    // The type is no part of a version, which holds name, description and body, so there is
    // nothing to save.
    EXPECT_TRUE(versions(id).empty());
    EXPECT_EQ(read_file(dir / "note.md"), "---\ndescription: \"\"\nname: Note\ntype: feedback\n---\n\nbody\n");
    Edit body;
    body.body = "new body";
    ASSERT_TRUE(apply_memory_edit(db, id, body).ok());
    EXPECT_EQ(written_back(), 2);
    EXPECT_EQ(read_file(dir / "note.md"), "---\ndescription: \"\"\nname: Note\ntype: feedback\n---\n\nnew body\n");
    // The next import sees the file as it wrote it.
    ImportSummary again;
    ASSERT_TRUE(import_memory_files(db, project, dir, again).ok());
    // The write-back must also bring the store's record of the file up to date. Otherwise the
    // idea's own edit would come back as an outside change and be counted under updated.
    EXPECT_EQ(again.unchanged, 1u);
    EXPECT_EQ(again.updated, 0u);
}

TEST_F(EditsTest, StatusAndApproval) {
    Memory m = add_named("x");
    auto pinned = set_memory_status(db, m.id, "pinned", "pinned");
    ASSERT_TRUE(pinned.ok());
    EXPECT_EQ(pinned->status, "pinned");
    // A marker that a real write would replace. Approving a pinned idea must leave the row and its
    // events alone, as pinned already counts as accepted.
    ASSERT_TRUE(db.execute("UPDATE memories SET updated_at = 'before' WHERE id = ?1", m.id).ok());
    size_t before = events(m.id).size();
    auto same = approve_memory(db, m.id);
    EXPECT_EQ(same->status, "pinned");
    EXPECT_EQ(same->updated_at, "before");
    EXPECT_EQ(events(m.id).size(), before);

    set_row(m.id, "archived", "pinned");
    auto approved = approve_memory(db, m.id);
    // An archived idea comes back as reviewed, not as the "pinned" it was before, and the mark of
    // its former status is cleared.
    EXPECT_EQ(approved->status, "reviewed");
    EXPECT_EQ(*db.query_text("SELECT COALESCE(hidden_status, 'none') FROM memories WHERE id = ?1", m.id), "none");
    EXPECT_EQ(events(m.id).back(), "approved|" + p() + "|user|");
    // An already accepted idea is accepted again.
    ASSERT_TRUE(approve_memory(db, m.id).ok());
    EXPECT_EQ(events(m.id).back(), "approved|" + p() + "|user|");
    // Two approvals were logged since the count was taken: the archived idea and the repeat. The
    // one on the pinned idea added none.
    EXPECT_EQ(events(m.id).size(), before + 2);

    EXPECT_FALSE(set_memory_status(db, m.id, "deleted", "x").ok());  // the schema refuses it
    EXPECT_EQ(approve_memory(db, "m0000beef").error().full_form(), "memory m0000beef not found");
}

TEST_F(EditsTest, MergeArchivesTheFoldedIdeas) {
    Memory keep = add_named("keep");
    Memory a = add_named("a");
    Memory b = add_named("b");
    set_row(keep.id, "new");
    set_row(b.id, "pinned");
    // The idea b is moved to another project so that its event can show which project is logged:
    // its own, not that of the idea it is merged into.
    int64_t other = *ensure_project(db, "/w/other");
    ASSERT_TRUE(db.execute("UPDATE memories SET project_id = ?1 WHERE id = ?2", other, b.id).ok());
    // The list holds the kept idea itself and names a twice. The kept idea is skipped, since
    // archiving it would lose the result. The repeated id is not filtered out, so a gets two
    // "merged" events. A pinned idea is archived like the others.
    auto kept = merge_memories(db, keep.id, {a.id, keep.id, b.id, a.id});
    ASSERT_TRUE(kept.ok()) << kept.error().full_form();
    EXPECT_EQ(kept->status, "reviewed");
    EXPECT_EQ(status_of(a.id), "archived");
    EXPECT_EQ(status_of(b.id), "archived");
    EXPECT_EQ(events(a.id), (std::vector<std::string>{"created|" + p() + "|user|", "merged|" + p() + "|into " + keep.id + "|",
                                                      "merged|" + p() + "|into " + keep.id + "|"}));
    EXPECT_EQ(events(b.id).back(), "merged|" + std::to_string(other) + "|into " + keep.id + "|");
    EXPECT_EQ(events(keep.id).back(), "approved|" + p() + "|user|");
    // Merging leaves the texts of the kept idea as they are, so there is no version to write.
    EXPECT_TRUE(versions(keep.id).empty());
}

TEST_F(EditsTest, MergeIsAllOrNothing) {
    Memory keep = add_named("keep");
    Memory a = add_named("a");
    // The good id comes first, so a is already archived when the missing one is met. Its status
    // and the lack of "merged" events show that this work was rolled back.
    auto r = merge_memories(db, keep.id, {a.id, "m404404ff"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_form(), "memory m404404ff not found");
    EXPECT_EQ(status_of(a.id), "reviewed");
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM events WHERE kind = 'merged'"), 0);
    // A transaction left open here would hold the write lock and take in the caller's later
    // statements.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(merge_memories(db, "m404404fe", {a.id}).error().full_form(), "memory m404404fe not found");
}

TEST_F(EditsTest, Promote) {
    Edit e;
    e.name = "t";
    // Starts from topic scope so that the test can see the topic being cleared along with the
    // scope.
    e.scope = "topic";
    e.topic = "ops";
    Memory m = add(e, project);
    Memory other = add_named("dup");
    auto g = promote_memory(db, m.id, {other.id});
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(g->scope, "global");
    EXPECT_EQ(g->topic, std::nullopt);
    EXPECT_EQ(status_of(other.id), "archived");
    // The order shows the two steps: first the edit to global scope, then the merge, which
    // approves the kept idea.
    EXPECT_EQ(events(m.id), (std::vector<std::string>{"created|" + p() + "|user|", "edited|" + p() + "|scope topic -> global|",
                                                      "approved|" + p() + "|user|"}));

    // An empty list: global, accepted, nothing merged; a pinned idea stays pinned.
    Memory lone = add_named("lone");
    set_row(lone.id, "pinned");
    auto pg = promote_memory(db, lone.id, {});
    EXPECT_EQ(pg->scope, "global");
    EXPECT_EQ(pg->status, "pinned");
    EXPECT_EQ(events(lone.id), (std::vector<std::string>{"created|" + p() + "|user|",
                                                         "edited|" + p() + "|scope project -> global|"}));
    // A failed merge leaves the idea global.
    Memory third = add_named("third");
    // The scope change is not part of the merge's transaction, so it stays although the call
    // reports an error. A caller cannot take a failure to mean that nothing was changed.
    EXPECT_FALSE(promote_memory(db, third.id, {"m404404ff"}).ok());
    EXPECT_EQ(*db.query_text("SELECT scope FROM memories WHERE id = ?1", third.id), "global");
}

}  // namespace
}  // namespace noverra::test
