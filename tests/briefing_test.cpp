/*
 * Tests the text that introduces a project's stored ideas to an assistant, from the lean database
 * rows up to the command that prints it. Each test seeds its store through the fixture helpers and
 * idea seeds, builds a briefing, and compares the text together with the ids included and the
 * number omitted. Expected texts are often spelled out byte for byte, so a change of wording,
 * order or blank lines in the builder shows up here. Later tests call the queries, the budget
 * lookup and the command directly, and one checks a query against a plain SQL statement that
 * serves as its reference.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "noverra/briefing.hpp"
#include "support/fixture.hpp"
#include "support/idea_seed.hpp"

namespace noverra::test {
namespace {

// Starts with the full stop because the head line can end after the path, after the topics or
// after the private notice; what follows is the same in all three cases.
const std::string kHeadEnd = ".\nEach line is a summary; mnem_get <id> gives the full memory.\n";
// The wording used while ideas are saved automatically. With auto_ideas set to "off" the note
// shrinks to its first sentence, which the test for that setting spells out itself. The leading
// line feed makes the blank line before the note.
const std::string kEmptyNote =
    "\nThe mnem is empty so far. Save only the few things worth remembering with mnem_save; when the user asks you "
    "to remember something, save it with asked: true.\n";
const std::string kEllipsis = "\xE2\x80\xA6";

// The helpers write rows with plain SQL, so a test can set up states such as a private or removed
// project directly. Each test gets a new fixture object and opens the store in SetUp.
class BriefingTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
    }
    // Can be called again for a folder that already has a project, as the topic test does in its
    // loop. Topics are added to those already stored, so such a caller clears project_topics
    // first.
    int64_t project(const std::string& dir, std::vector<std::string> topics = {}, bool is_private = false) {
        int64_t id = *ensure_project(db, dir);
        for (const auto& t : topics)
            EXPECT_TRUE(db.execute("INSERT INTO project_topics (project_id, topic) VALUES (?1, ?2)", id, t).ok());
        if (is_private) {
            EXPECT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = ?1", id).ok());
        }
        return id;
    }
    // Reads the project row afresh on each call, so an UPDATE made after project() takes effect in
    // the next briefing. A failed build is recorded as a test failure and gives an empty Briefing,
    // which lets the caller go on without dereferencing an error. The default of 6000 equals what
    // briefing_budget gives with neither variable nor setting.
    Briefing build(int64_t id, uint64_t budget = 6000, bool compacted = false) {
        auto p = get_project(db, id);
        EXPECT_TRUE(p.ok());
        auto b = build_briefing(db, *p, budget, compacted);
        EXPECT_TRUE(b.ok()) << b.error().full_form();
        return b.ok() ? *b : Briefing{};
    }
    // An ASSERT inside a helper leaves the helper, not the test that called it: the failure is
    // recorded, but the test's next lines still run.
    void share(const std::string& idea, int64_t into) {
        ASSERT_TRUE(db.execute("INSERT INTO memory_shares (memory_id, project_id, created_at) VALUES (?1, ?2, "
                               "'2025-01-01T00:00:00Z')",
                               idea, into)
                        .ok());
    }
    void link(int64_t a, int64_t b) {
        // The pair is stored with the smaller id first, so link(p, lib) and link(lib, p) write the
        // same row values.
        ASSERT_TRUE(db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, '2025-01-01T00:00:00Z')",
                               std::min(a, b), std::max(a, b))
                        .ok());
    }
    Database db;
};

// The bare frame without any section: opening tag, head, note, closing tag, and no line feed after
// the closing tag. The command adds that line feed itself when it prints.
TEST_F(BriefingTest, EmptyStoreIsHeadNoteAndTagsOnly) {
    int64_t p = project("/work/app");
    Briefing b = build(p);
    EXPECT_EQ(b.text, "<noverra>\nNoverra briefing. Current project: app (/work/app)" + kHeadEnd + kEmptyNote +
                          "</noverra>");
    EXPECT_TRUE(b.included.empty());
    EXPECT_EQ(b.omitted, 0u);
}

TEST_F(BriefingTest, PrivateProjectWithTopicsHeadLine) {
    int64_t p = project("/work/secret", {"a", "b"}, true);
    Briefing b = build(p);
    EXPECT_EQ(b.text,
              "<noverra>\nNoverra briefing. Current project: secret (/work/secret). Topics: a, b. This project is "
              "PRIVATE: save only with scope \"project\"" +
                  kHeadEnd + kEmptyNote + "</noverra>");
}

TEST_F(BriefingTest, NotesForAutoIdeasCompactionAndRemoval) {
    int64_t p = project("/work/app");
    const std::string head = "<noverra>\nNoverra briefing. Current project: app (/work/app)" + kHeadEnd;
    const std::string compacted =
        "\nThe conversation was just compacted. If the summary lists lessons pending for Noverra, save the one or two "
        "that matter most with mnem_save (mnem_search first to avoid duplicates).\n";
    // The compaction note comes before the empty-store note, and each brings its own blank line.
    EXPECT_EQ(build(p, 6000, true).text, head + compacted + kEmptyNote + "</noverra>");

    ASSERT_TRUE(set_setting(db, "auto_ideas", "off").ok());
    // Turning automatic ideas off does more than add a sentence: although compacted is true here,
    // the compaction note, which asks for saving unprompted, is gone, and the empty-store note
    // loses its advice on saving.
    const std::string on_request =
        "Ideas are saved only on request: call mnem_save only when the user asks you to save or remember something "
        "(then with asked: true) or to generate this chat's ideas (e.g. \"Genera ideas de este chat\").\n";
    EXPECT_EQ(build(p, 6000, true).text, head + on_request + "\nThe mnem is empty so far.\n</noverra>");

    ASSERT_TRUE(set_setting(db, "auto_ideas", "Off").ok());  // only exactly "off" turns them off
    EXPECT_EQ(build(p, 6000, false).text, head + kEmptyNote + "</noverra>");

    // The setting is still "Off" from the step before, which counts as on, so the full empty-store
    // note is expected after the removal notice.
    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = '2025-01-01T00:00:00Z' WHERE id = ?1", p).ok());
    EXPECT_EQ(build(p).text, head +
                                 "The user removed this project from Noverra: don't save ideas here (mnem_save is "
                                 "refused) until they bring it back from the app (Settings, \"Removed from "
                                 "Noverra\").\n" +
                                 kEmptyNote + "</noverra>");
}

// One store that exercises every section and filter at once. Ideas that must not show up (new,
// archived, a foreign topic, a removed project, an imported one) sit next to those that must, and
// omitted stays 0 because it counts lines dropped for room, not ideas that were filtered out.
TEST_F(BriefingTest, EverySectionInOrderWithOtherProjects) {
    int64_t p = project("/work/app", {"it's", "rust"});
    int64_t lib = project("/work/lib");
    int64_t other = project("/work/other");
    int64_t hidden = project("/work/gone");
    link(p, lib);
    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = '2025-01-01T00:00:00Z' WHERE id = ?1", hidden).ok());

    seed_idea(db, {.id = "m00000001", .name = "Second global", .description = "used often", .type = "feedback",
                   .use_count = 5});
    // Has no use_count of its own, yet is expected before the idea used five times: pinned ideas
    // come first, whatever their use.
    seed_idea(db, {.id = "m00000002", .name = "Pinned global", .description = "first of all", .type = "user",
                   .status = "pinned"});
    seed_idea(db, {.id = "m00000003", .name = "Proposed", .status = "new"});
    seed_idea(db, {.id = "m00000004", .name = "Discarded", .status = "archived"});
    seed_idea(db, {.id = "m00000005", .name = "Rust tip", .description = "borrow", .type = "reference",
                   .scope = "topic", .topic = "rust"});
    seed_idea(db, {.id = "m00000006", .name = "Quote tip", .description = "quoted", .scope = "topic",
                   .topic = "it's"});
    seed_idea(db, {.id = "m00000007", .name = "Go tip", .scope = "topic", .topic = "go"});
    seed_idea(db, {.id = "m00000008", .name = "Own idea", .description = "mine", .scope = "project",
                   .project_id = p});
    // Belongs to the current project but was written by "import", and the expected text leaves it
    // out of the project's section.
    seed_idea(db, {.id = "m00000009", .name = "Imported", .scope = "project", .project_id = p, .author = "import"});
    seed_idea(db, {.id = "m0000000a", .name = "Shared in", .description = "from other", .scope = "project",
                   .project_id = other, .updated_at = "2025-03-01T00:00:00Z"});
    // Qualifies twice, as shared with this project and as part of the connected one. It is listed
    // under the first of the two sections and not repeated in the second. The update times also
    // fix the order: the idea of March comes before this one of February.
    seed_idea(db, {.id = "m0000000b", .name = "Lib and shared", .description = "both ways", .scope = "project",
                   .project_id = lib, .updated_at = "2025-02-01T00:00:00Z"});
    seed_idea(db, {.id = "m0000000c", .name = "Lib only", .description = "connected", .scope = "project",
                   .project_id = lib, .updated_at = "2025-04-01T00:00:00Z"});
    seed_idea(db, {.id = "m0000000d", .name = "Hidden project", .scope = "project", .project_id = hidden});
    share("m0000000a", p);
    share("m0000000b", p);

    Briefing b = build(p);
    // The last section counts ideas per project whether or not they were listed above: lib has 2
    // although both its ideas already appear. lib precedes other because its latest change is from
    // April, against March.
    EXPECT_EQ(b.text,
              "<noverra>\n"
              "Noverra briefing. Current project: app (/work/app). Topics: it's, rust" +
                  kHeadEnd +
                  "\n## Global: applies to every project\n"
                  "- Pinned global [user] (m00000002): first of all\n"
                  "- Second global [feedback] (m00000001): used often\n"
                  "\n## Topic: it's\n"
                  "- Quote tip [project] (m00000006): quoted\n"
                  "\n## Topic: rust\n"
                  "- Rust tip [reference] (m00000005): borrow\n"
                  "\n## This project: app\n"
                  "- Own idea [project] (m00000008): mine\n"
                  "\n## Shared with this project (ideas the user shared from other projects)\n"
                  "- Shared in [project] (m0000000a): from other\n"
                  "- Lib and shared [project] (m0000000b): both ways\n"
                  "\n## Connected project lib (the user joined it to this one)\n"
                  "- Lib only [project] (m0000000c): connected\n"
                  "\n## Other projects you can search (mnem_search)\n"
                  "lib (2), other (1)\n"
                  "</noverra>");
    // The ids follow the order of the lines in the text, not the order of seeding.
    EXPECT_EQ(b.included, (std::vector<std::string>{"m00000002", "m00000001", "m00000006", "m00000005", "m00000008",
                                                    "m0000000a", "m0000000b", "m0000000c"}));
    EXPECT_EQ(b.omitted, 0u);
}

// The shared section is built first and takes the only idea, so nothing is left for the connected
// project. Its heading has to go too, or the briefing would show a title with no lines under it.
TEST_F(BriefingTest, SectionWhoseIdeasWereAllListedHasNoHeading) {
    int64_t p = project("/work/app");
    int64_t lib = project("/work/lib");
    link(p, lib);
    seed_idea(db, {.id = "m00000001", .name = "Both", .scope = "project", .project_id = lib});
    share("m00000001", p);
    Briefing b = build(p);
    EXPECT_NE(b.text.find("## Shared with this project"), std::string::npos);
    EXPECT_EQ(b.text.find("## Connected project"), std::string::npos);
    EXPECT_EQ(b.included, std::vector<std::string>{"m00000001"});
}

// A topic is user text: it must select exactly its own ideas, whatever quotes it holds.
TEST_F(BriefingTest, TopicTravelsAsAValueNotAsSql) {
    // Spliced into a statement as text, the second topic would turn the condition into one that is
    // true for other rows, and the first would break the syntax. The doubled quote in the last
    // must stay two characters and not be read as one escaped quote.
    for (std::string topic : {"it's", "x'or'1'='1", "'", "a''b"}) {
        SCOPED_TRACE(topic);
        ASSERT_TRUE(db.exec("DELETE FROM memories; DELETE FROM project_topics;").ok());
        int64_t p = project("/work/app", {topic});
        seed_idea(db, {.id = "m00000001", .name = "Match", .scope = "topic", .topic = topic});
        seed_idea(db, {.id = "m00000002", .name = "Other topic", .scope = "topic", .topic = "zzz"});
        seed_idea(db, {.id = "m00000003", .name = "Quote only", .scope = "topic", .topic = "'"});
        // The condition refers to the topic as ?2, and its value goes in as the last argument, so
        // quotes in it never reach the SQL parser.
        auto ideas = briefing_memories(db, "m.scope = 'topic' AND m.topic = ?2", p, topic);
        ASSERT_TRUE(ideas.ok()) << ideas.error().full_form();
        std::vector<std::string> ids;
        for (const auto& m : *ideas) ids.push_back(m.id);
        std::vector<std::string> want{"m00000001"};
        // When the topic is a single quote, the idea seeded as "Quote only" is a true match as
        // well, so two ids are right in this round.
        if (topic == "'") want = {"m00000001", "m00000003"};
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, want);
        Briefing b = build(p);
        EXPECT_NE(b.text.find("\n## Topic: " + topic + "\n- Match [project] (m00000001)"), std::string::npos);
        EXPECT_EQ(b.text.find("Other topic"), std::string::npos);
    }
}

// The budget covers the sections, not the head: counting starts at the first heading. Ideas that
// don't fit are summed up in one line per section, and the totals of those lines add up to
// omitted, here 3 + 2 = 5.
TEST_F(BriefingTest, BudgetCutsLinesAndCountsThem) {
    int64_t p = project("/work/app");
    // Every global line is 50 bytes: "- nX [project] (m000000XX): " + 21 bytes + "\n".
    for (int i = 0; i < 12; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "m%08d", i);
        // Falling use counts, from 100 down to 89, fix the order of the lines, so it is known
        // which nine get in.
        seed_idea(db, {.id = id, .name = std::string{'n', char('a' + i)}, .description = std::string(21, 'd'),
                       .use_count = 100 - i});
    }
    seed_idea(db, {.id = "m10000001", .name = "own1", .scope = "project", .project_id = p});
    seed_idea(db, {.id = "m10000002", .name = "own2", .scope = "project", .project_id = p});

    Briefing b = build(p, 500);
    std::string want = "<noverra>\nNoverra briefing. Current project: app (/work/app)" + kHeadEnd +
                       "\n## Global: applies to every project\n";  // 37 bytes
    std::vector<std::string> included;
    for (int i = 0; i < 9; ++i) {  // 37 + 9 * 50 = 487 <= 500; a tenth line would pass it
        char id[16];
        std::snprintf(id, sizeof id, "m%08d", i);
        want += std::string("- n") + char('a' + i) + " [project] (" + id + "): " + std::string(21, 'd') + "\n";
        included.push_back(id);
    }
    want += "- " + kEllipsis + "and 3 more (mnem_search to find them)\n";
    // The second heading takes 22 bytes and 487 + 22 is already past 500, so neither own idea
    // fits. The heading and the line with the count are still written, which tells the reader that
    // the project has ideas to search for.
    want += "\n## This project: app\n- " + kEllipsis + "and 2 more (mnem_search to find them)\n";
    // Nothing got in for lack of room, yet lines were written: no empty-store note.
    want += "</noverra>";
    EXPECT_EQ(b.text, want);
    EXPECT_EQ(b.included, included);
    EXPECT_EQ(b.omitted, 5u);
}

TEST_F(BriefingTest, ShortLineFitsAfterLongOneAndLineReachingBudgetStays) {
    int64_t p = project("/work/app");
    // Heading 37 bytes; the long line is 28 + 450 bytes; the short ones 28 + 1.
    seed_idea(db, {.id = "m00000001", .name = "a", .description = std::string(450, 'x'), .use_count = 3});
    seed_idea(db, {.id = "m00000002", .name = "b", .description = "y", .use_count = 2});
    // After the heading, 66 - 37 = 29 bytes remain. The long line is skipped without ending the
    // section, and the short one of 29 bytes still gets in. A builder that stopped at the first
    // line too long, or compared with "less than" the budget, would fail here.
    Briefing b = build(p, 37 + 29);  // the short line exactly reaches the budget
    EXPECT_EQ(b.included, std::vector<std::string>{"m00000002"});
    EXPECT_EQ(b.omitted, 1u);
    EXPECT_NE(b.text.find("\n## Global: applies to every project\n- b [project] (m00000002): y\n- " + kEllipsis +
                          "and 1 more (mnem_search to find them)\n</noverra>"),
              std::string::npos);
}

// The note depends on whether any idea was included in the whole briefing, not on whether the
// store holds ideas: one is stored here, but its line of more than 600 bytes does not fit into
// 500. In the test of the cut lines above, nine ideas got in and the note is absent.
TEST_F(BriefingTest, EmptyStoreNoteWhenEveryLineWasDropped) {
    int64_t p = project("/work/app");
    seed_idea(db, {.id = "m00000001", .name = "big", .description = std::string(600, 'x')});
    Briefing b = build(p, 500);
    EXPECT_TRUE(b.included.empty());
    EXPECT_EQ(b.omitted, 1u);
    EXPECT_EQ(b.text, "<noverra>\nNoverra briefing. Current project: app (/work/app)" + kHeadEnd +
                          "\n## Global: applies to every project\n- " + kEllipsis +
                          "and 1 more (mnem_search to find them)\n" + kEmptyNote + "</noverra>");
}

// An empty description makes the builder take the line from the body, up to 140 characters, with
// line feeds turned into spaces. The 140 characters here are 139 * 2 + 1 = 279 bytes, so a limit
// counted in bytes would cut the text too early. A description that is present goes in as it is,
// line feed included.
TEST_F(BriefingTest, SummaryFromBody) {
    int64_t p = project("/work/app");
    std::string b140;
    for (int i = 0; i < 140; ++i) b140 += (i == 10 ? "\n" : "\xC3\xA9");  // multi-byte, counted in characters
    seed_idea(db, {.id = "m00000001", .name = "exact", .description = "", .body = b140, .use_count = 3});
    // 142 characters: the first 140 stay and the ellipsis follows. The idea before it has exactly
    // 140 and gets no ellipsis.
    seed_idea(db, {.id = "m00000002", .name = "longer", .description = "", .body = b140 + "zz", .use_count = 2});
    seed_idea(db, {.id = "m00000003", .name = "desc", .description = "keeps\nbreaks", .body = "b", .use_count = 1});
    std::string one_line = b140;
    one_line[one_line.find('\n')] = ' ';
    Briefing b = build(p);
    EXPECT_NE(b.text.find("- exact [project] (m00000001): " + one_line + "\n"), std::string::npos);
    EXPECT_NE(b.text.find("- longer [project] (m00000002): " + one_line + kEllipsis + "\n"), std::string::npos);
    EXPECT_NE(b.text.find("- desc [project] (m00000003): keeps\nbreaks\n"), std::string::npos);
}

TEST_F(BriefingTest, OtherProjectsListIsCutAt800Bytes) {
    int64_t p = project("/work/app");
    // 41 entries of 20 bytes joined by ", " make 900 bytes.
    std::vector<std::string> entries;
    for (int i = 0; i < 41; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "p%02d-xxxxxxxxxxxx", i);
        int64_t id = project(std::string("/work/") + name);
        char updated[32];
        // Projects are listed with the latest change first, so minutes falling from 59 to 19 put
        // them in the order p00 to p40, the same as entries.
        std::snprintf(updated, sizeof updated, "2025-01-01T00:%02d:00Z", 59 - i);  // p00 changed last
        char mid[16];
        std::snprintf(mid, sizeof mid, "m%08d", i);
        seed_idea(db, {.id = mid, .scope = "project", .project_id = id, .updated_at = updated});
        entries.push_back(std::string(name) + " (1)");
    }
    Briefing b = build(p);
    // The last ", " wholly inside the first 800 bytes starts at byte 790, after 36 entries.
    std::string want;
    // 36 entries and 35 separators make 36 * 20 + 35 * 2 = 790 bytes. The next entry would cover
    // bytes 792 to 811 and is cut by the limit, so the list goes back to the separator before it
    // and shows no half name.
    for (int i = 0; i < 36; ++i) want += (i ? ", " : "") + entries[i];
    ASSERT_EQ(want.size(), 790u);
    EXPECT_NE(b.text.find("\n## Other projects you can search (mnem_search)\n" + want + ", " + kEllipsis +
                          "\n</noverra>"),
              std::string::npos);
}

TEST_F(BriefingTest, OtherProjectsWithoutSeparatorCutAtCharacterBoundary) {
    int64_t p = project("/work/app");
    std::string name = "a";
    // The name is 1 + 450 * 2 = 901 bytes, and after the "a" each character starts at an odd
    // offset. The one at 799 also covers byte 800, so a cut at 800 would split it; the cut moves
    // back to 799. With a single entry there is no ", " to go back to.
    for (int i = 0; i < 450; ++i) name += "\xC3\xA9";  // byte 800 falls inside a character
    int64_t q = project("/work/long");
    ASSERT_TRUE(db.execute("UPDATE projects SET name = ?1 WHERE id = ?2", name, q).ok());
    seed_idea(db, {.id = "m00000001", .scope = "project", .project_id = q});
    Briefing b = build(p);
    EXPECT_NE(b.text.find("(mnem_search)\n" + name.substr(0, 799) + ", " + kEllipsis + "\n</noverra>"),
              std::string::npos);
}

// A global scope does not open a private project's ideas to others. The current project sees its
// own idea and the one without a project, but not the one from the other private project.
TEST_F(BriefingTest, PrivateIdeasReachOnlyTheirOwnProject) {
    int64_t p = project("/work/app", {}, true);
    int64_t q = project("/work/private", {}, true);
    seed_idea(db, {.id = "m00000001", .scope = "global", .project_id = p});
    seed_idea(db, {.id = "m00000002", .scope = "global", .project_id = q});
    seed_idea(db, {.id = "m00000003", .scope = "global"});
    auto ideas = briefing_memories(db, "m.scope = 'global'", p);
    ASSERT_TRUE(ideas.ok());
    std::vector<std::string> ids;
    for (const auto& m : *ideas) ids.push_back(m.id);
    // Order is not what is tested here, so the ids are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"m00000001", "m00000003"}));
}

// The builder reads lean rows; they must be the same ideas in the same order as the full query.
TEST_F(BriefingTest, LineRowsFollowTheFullQuery) {
    int64_t p = project("/work/app");
    seed_idea(db, {.id = "m00000001", .updated_at = "2025-01-02T00:00:00Z", .use_count = 1});
    seed_idea(db, {.id = "m00000002", .updated_at = "2025-01-03T00:00:00Z", .use_count = 1});
    seed_idea(db, {.id = "m00000003", .status = "pinned"});
    seed_idea(db, {.id = "m00000004", .use_count = 9});
    seed_idea(db, {.id = "m00000005", .description = "", .body = std::string(300, 'b'), .status = "new"});
    seed_idea(db, {.id = "m00000006", .description = "", .body = std::string(300, 'b')});
    auto full = briefing_memories(db, "m.scope = 'global'", p);
    auto lean = briefing_ideas(db, "m.scope = 'global'", p);
    ASSERT_TRUE(full.ok() && lean.ok());
    std::vector<std::string> a, b;
    for (const auto& m : *full) a.push_back(m.id);
    for (const auto& m : *lean) b.push_back(m.id);
    // Shows each sorting key in turn: pinned first, then the higher use count, then the later
    // change, which puts 2 before 1 as both have a use count of 1. The new idea is in neither
    // result.
    EXPECT_EQ(a, (std::vector<std::string>{"m00000003", "m00000004", "m00000002", "m00000001", "m00000006"}));
    EXPECT_EQ(a, b);
    // One character more than the 140 a summary shows, which is enough to know that the body goes
    // on and an ellipsis is due, without reading all 300.
    EXPECT_EQ(lean->back().body_start, std::string(141, 'b'));
    EXPECT_EQ(lean->front().body_start, "");
}

TEST_F(BriefingTest, OtherProjectsLeaveOutCurrentPrivateRemovedAndUnaccepted) {
    int64_t p = project("/work/app");
    int64_t only_new = project("/work/new");
    int64_t priv = project("/work/priv", {}, true);
    int64_t gone = project("/work/gone");
    int64_t good = project("/work/good");
    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = '2025-01-01T00:00:00Z' WHERE id = ?1", gone).ok());
    seed_idea(db, {.id = "m00000001", .scope = "project", .project_id = p});
    seed_idea(db, {.id = "m00000002", .scope = "project", .project_id = only_new, .status = "new"});
    seed_idea(db, {.id = "m00000003", .scope = "project", .project_id = only_new, .status = "archived"});
    seed_idea(db, {.id = "m00000004", .scope = "project", .project_id = priv});
    seed_idea(db, {.id = "m00000005", .scope = "project", .project_id = gone});
    // The count goes by the project an idea belongs to, not by its scope: this global idea and the
    // pinned one make the 2 for "good", while the new one is not counted.
    seed_idea(db, {.id = "m00000006", .scope = "global", .project_id = good});
    seed_idea(db, {.id = "m00000007", .scope = "project", .project_id = good, .status = "pinned"});
    seed_idea(db, {.id = "m00000008", .scope = "project", .project_id = good, .status = "new"});
    auto others = briefing_other_projects(db, p);
    ASSERT_TRUE(others.ok());
    EXPECT_EQ(*others, (std::vector<std::pair<std::string, int64_t>>{{"good", 2}}));
    EXPECT_EQ(format_name_counts({{"api", 3}, {"b c", 10}}), (std::vector<std::string>{"api (3)", "b c (10)"}));
}

// The list is built from one pass over the ideas; it must be what the grouping
// statement gives, ties between projects included, and rows that statement
// would compare differently must not change the answer.
TEST_F(BriefingTest, OtherProjectsMatchTheGroupingStatement) {
    using NameCounts = std::vector<std::pair<std::string, int64_t>>;
    // The reference answer, written as one grouped query. It returns a Result so that a failure to
    // read a row can be compared with the failure of the tested function, not just its rows.
    auto statement = [&](int64_t current) -> Result<NameCounts> {
        NV_TRY_ASSIGN(Statement st,
                      db.prepare("SELECT p.name, COUNT(m.id) FROM projects p JOIN memories m ON m.project_id = p.id\n"
                                 "WHERE p.id != ?1 AND p.private = 0 AND p.hidden_at IS NULL AND m.status NOT IN "
                                 "('archived', 'new')\n"
                                 "GROUP BY p.id ORDER BY MAX(m.updated_at) DESC"));
        NV_TRY(st.bind(1, current));
        NameCounts out;
        while (*st.step()) {
            NV_TRY_ASSIGN(std::string name, st.get_text(0));
            NV_TRY_ASSIGN(int64_t count, st.get_int(1));
            out.emplace_back(std::move(name), count);
        }
        return out;
    };
    // Project ids in another order than their names, some private or removed.
    std::vector<int64_t> ids;
    // 7 and 24 have no common factor, so the 24 names are all different while their order is
    // mixed: p0, p7, p14, p21, p4 and so on.
    for (int i = 0; i < 24; ++i) ids.push_back(project("/work/p" + std::to_string((i * 7) % 24)));
    ASSERT_TRUE(db.exec("UPDATE projects SET private = 1 WHERE id % 5 = 0").ok());
    ASSERT_TRUE(db.exec("UPDATE projects SET hidden_at = '2025-01-01T00:00:00Z' WHERE id % 7 = 0").ok());
    const char* statuses[] = {"reviewed", "pinned", "new", "archived"};
    // Few distinct times, so that many projects share their latest one.
    const char* times[] = {"2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z", "2025-02-01T00:00:01Z", "2025-03-01T00:00:00Z"};
    uint64_t r = 12345;
    for (int i = 0; i < 400; ++i) {
        // A generator with a fixed start gives the same store on every run, so a mismatch can be
        // reproduced. The unsigned product wraps around by definition, and the choices below take
        // their values from different shifts of r.
        r = r * 6364136223846793005u + 1442695040888963407u;
        char id[16];
        std::snprintf(id, sizeof id, "m%08d", i);
        std::optional<int64_t> owner;
        // About one idea in ten is left without a project. The reference statement drops those in
        // its join, so the tested function has to pass over them too.
        if ((r >> 20) % 10 != 0) owner = ids[(r >> 24) % ids.size()];
        seed_idea(db, {.id = id, .scope = "project", .project_id = owner, .status = statuses[(r >> 32) % 4],
                       .updated_at = times[(r >> 40) % 4]});
    }
    auto same_as_statement = [&](const std::string& what) {
        // 999 is meant to match no project, so that none is left out as the current one; the other
        // two ids are real projects.
        for (int64_t current : {ids[0], ids[5], int64_t{999}}) {
            auto got = briefing_other_projects(db, current);
            auto want = statement(current);
            ASSERT_EQ(got.ok(), want.ok()) << what;
            if (want.ok()) {
                EXPECT_EQ(*got, *want) << what << ", current project " << current;
            } else {
                // Both sides must fail in the same way: the full error text is compared, not just
                // the fact that there was an error.
                EXPECT_EQ(got.error().full_form(), want.error().full_form()) << what;
            }
        }
    };
    same_as_statement("plain store");
    // Makes sure the comparison means something: with an empty or very short list, a wrong order
    // could pass unnoticed.
    ASSERT_GT(statement(ids[0])->size(), 10u);
    // A time stored as a blob sorts after every text: the last project moves first.
    std::string last = statement(ids[0])->back().first;
    // Picks an idea with a counted status, because a change to a new or archived one would not
    // affect the result. The project taken is the last in the list, so its move to the front can't
    // be missed, and the check below confirms it on the reference before the function is compared.
    ASSERT_TRUE(db.execute("UPDATE memories SET updated_at = X'30' WHERE id = (SELECT m.id FROM memories m JOIN "
                           "projects p ON p.id = m.project_id WHERE p.name = ?1 AND m.status IN ('reviewed', "
                           "'pinned') LIMIT 1)",
                           last)
                    .ok());
    ASSERT_EQ(statement(ids[0])->front().first, last);
    same_as_statement("time stored as a blob");
    // A name that is not text fails the call, as reading the statement's row does.
    ASSERT_TRUE(db.exec("UPDATE projects SET name = X'41' WHERE id = (SELECT project_id FROM memories "
                        "WHERE status IN ('reviewed', 'pinned') AND project_id % 5 != 0 AND project_id % 7 != 0 "
                        "LIMIT 1)")
                    .ok());
    same_as_statement("name stored as a blob");
}

// Values are held between 500 and 8000, so 100 becomes 500 and 20000 becomes 8000. A variable that
// is set but is not a whole number, is empty or is too large for 64 bits gives 6000 without asking
// the setting: "7000 " with its trailing space yields 6000, not 3000. Invalid UTF-8 counts as
// unset instead, so the setting's 3000 applies.
TEST_F(BriefingTest, BudgetFromEnvironmentThenSetting) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> setting;
        uint64_t want;
    };
    const Case cases[] = {
        {"100", "3000", 500},     {"20000", {}, 8000},    {"+7000", {}, 7000},   {"7000 ", "3000", 6000},
        {"-1", "3000", 6000},     {"abc", "3000", 6000},  {"", "3000", 6000},    {"+", {}, 6000},
        {"99999999999999999999", {}, 6000},               {{}, "3000", 3000},    {{}, {}, 6000},
        {{}, "x", 6000},          {{}, "800", 800},       {"\xFF", "3000", 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>") + " / " + c.setting.value_or("<unset>"));
        if (c.env)
            setenv("NOVERRA_BRIEFING_CHARS", c.env->c_str(), 1);
        else
            unsetenv("NOVERRA_BRIEFING_CHARS");
        // Clears what the previous case stored; otherwise a case without a setting would read the
        // old value.
        ASSERT_TRUE(db.exec("DELETE FROM settings").ok());
        if (c.setting) {
            ASSERT_TRUE(set_setting(db, "briefing_chars", *c.setting).ok());
        }
        EXPECT_EQ(briefing_budget(db), c.want);
    }
}

TEST_F(BriefingTest, TruncateString) {
    std::string s = "abc";
    truncate_string(s, 3);
    EXPECT_EQ(s, "abc");
    // A length beyond the end leaves the string alone, unlike std::string::resize, which would pad
    // it.
    truncate_string(s, 10);
    EXPECT_EQ(s, "abc");
    truncate_string(s, 1);
    EXPECT_EQ(s, "a");
}

TEST_F(BriefingTest, CommandPrintsTextAndSizeLine) {
    // The two-byte character in the folder name makes the text longer in bytes than in characters,
    // so the size line shows which is counted: it says "chars" but gives bytes, and the token
    // estimate is that number divided by 4, rounded down.
    auto dir = root / "caf\xC3\xA9";
    std::filesystem::create_directories(dir / ".git");
    auto r = noverra({"briefing", "--cwd", dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = "<noverra>\nNoverra briefing. Current project: caf\xC3\xA9 (" + dir.string() + ")" + kHeadEnd +
                       kEmptyNote + "</noverra>";
    // The briefing alone goes to standard output and the size line to standard error, so whoever
    // pipes the output gets just the text.
    EXPECT_EQ(r.out, text + "\n");
    EXPECT_EQ(r.err, "\n[" + std::to_string(text.size()) + " chars, ~" + std::to_string(text.size() / 4) +
                         " tokens, 0 memories included, 0 omitted]\n");
    // The project row was created for the folder.
    auto db2 = open_db();
    EXPECT_EQ(*db2.query_text("SELECT name FROM projects WHERE root = ?1", dir.string()), "caf\xC3\xA9");
}

TEST_F(BriefingTest, CommandCountsIncludedAndOmitted) {
    auto dir = root / "proj";
    std::filesystem::create_directories(dir / ".git");
    seed_idea(db, {.id = "m00000001", .name = "keep", .description = "short", .use_count = 2});
    seed_idea(db, {.id = "m00000002", .name = "drop", .description = std::string(600, 'x')});
    // The budget reaches the command through its environment. The heading and the line for "keep"
    // take 37 + 36 = 73 bytes, while the line for "drop" alone is over 600 and can't fit into 500.
    auto r = noverra({"briefing", "--cwd", dir.string()}, "", {}, {{"NOVERRA_BRIEFING_CHARS", "500"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(" tokens, 1 memories included, 1 omitted]\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace noverra::test
