/*
 * Runs query_memories against a SQLite store and checks which ideas come back and in what order. A
 * search text is first cut into quoted prefix terms; if any remain, the full-text index picks and
 * ranks the rows, otherwise the list shows pinned ideas first and then the newest. Tests seed rows
 * with add and compare the ids returned, so membership and order are checked together. The two
 * text helpers, fts_terms and renumber_placeholder, also have tests that need no store.
 */
#include <cstdio>

#include "support/store_fixture.hpp"
#include "support/numbered.hpp"

namespace noverra::test {
namespace {

// The defaults let a test spell out just the fields it is about. Designated initializers must
// follow the order of declaration, so moving a field here breaks the calls that name it.
struct IdeaRow {
    std::string id;
    std::string name = "n";
    std::string description = "";
    std::string body = "";
    std::string status = "reviewed";
    std::string scope = "project";
    std::string type = "project";
    std::optional<int64_t> project = {};
    std::string updated_at = "2025-01-01T00:00:00Z";
    // Any value here marks the idea as removed: it then stays out of every list, even one that
    // asks for all statuses.
    std::optional<std::string> hidden_status = {};
};

class ListingTest : public StoreTest {
protected:
    // Returns void because ASSERT_TRUE needs that. The hidden status is written by a second
    // statement, where an empty optional becomes NULL, meaning not removed.
    void add(const IdeaRow& r) {
        seed_idea(db, {.id = r.id, .name = r.name, .description = r.description, .body = r.body, .type = r.type,
                       .scope = r.scope, .project_id = r.project, .status = r.status, .updated_at = r.updated_at});
        ASSERT_TRUE(db.execute("UPDATE memories SET hidden_status = ?2 WHERE id = ?1", r.id, r.hidden_status).ok());
    }
    // One transaction around all the inserts spares a commit per row, which matters with thousands
    // of them.
    void add_many(int n) {
        ASSERT_TRUE(db.exec("BEGIN").ok());
        for (int i = 0; i < n; ++i) add({.id = numbered("m", 100000 + i)});
        ASSERT_TRUE(db.exec("COMMIT").ok());
    }
    // A failed query records a failure and gives an empty list, so the caller's comparison still
    // runs.
    std::vector<std::string> ids(const MemoryFilter& f) {
        auto r = query_memories(db, f);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_form());
        std::vector<std::string> out;
        if (r.ok())
            for (const auto& m : *r) out.push_back(m.id);
        return out;
    }
};

using Ids = std::vector<std::string>;

// The quotes turn words such as NEAR or AND into plain text for the index, and the star makes each
// term match longer words that begin with it.
TEST(FtsTerms, WordsOfTwoCharactersOrMoreAsQuotedPrefixes) {
    struct Case {
        std::string text;
        Ids want;
    };
    // Length is counted in characters, not bytes: the lone three-byte ideograph after the full
    // stop is dropped, while the two before it form a term. Underscores, punctuation, emoji and
    // invalid bytes all separate words, and letters are lowered beyond ASCII too.
    const Case cases[] = {
        {"I saw a tree", {"\"saw\"*", "\"tree\"*"}},
        {"D\xC3\xAD" "a-Uno", {"\"d\xC3\xAD" "a\"*", "\"uno\"*"}},
        {"x", {}},
        {"", {}},
        {"  ,; ", {}},
        {"foo_bar \"quoted\" NEAR(a b) AND*", {"\"foo\"*", "\"bar\"*", "\"quoted\"*", "\"near\"*", "\"and\"*"}},
        {"v2 42 \xC2\xBD\xC2\xBD", {"\"v2\"*", "\"42\"*", "\"\xC2\xBD\xC2\xBD\"*"}},
        {"\xC3\x9C" "BER Stra\xC3\x9F" "e", {"\"\xC3\xBC" "ber\"*", "\"stra\xC3\x9F" "e\"*"}},
        {"\xE6\x9D\xB1\xE4\xBA\xAC\xE3\x80\x82\xE6\x97\xA5", {"\"\xE6\x9D\xB1\xE4\xBA\xAC\"*"}},
        {"emoji\xF0\x9F\x98\x80split", {"\"emoji\"*", "\"split\"*"}},
        {"bad\xFFutf8", {"\"bad\"*", "\"utf8\"*"}},
    };
    for (const auto& c : cases) EXPECT_EQ(fts_terms(c.text), c.want) << c.text;

    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += "word" + std::to_string(i) + " ";
    auto terms = fts_terms(thirty, MAX_SEARCH_TERMS);
    // Of the thirty words, word0 to word23 are kept; the cap cuts the end, not the start.
    ASSERT_EQ(terms.size(), 24u);
    EXPECT_EQ(terms.back(), "\"word23\"*");
}

TEST(RenumberPlaceholder, ReplacesEveryPlaceholder) {
    EXPECT_EQ(renumber_placeholder("m.status = ?N", 1), "m.status = ?1");
    // Both places get the same number, so one bound value serves the whole condition.
    EXPECT_EQ(renumber_placeholder("a = ?N OR b = ?N", 12), "a = ?12 OR b = ?12");
    EXPECT_EQ(renumber_placeholder("no placeholder", 3), "no placeholder");
}

TEST_F(ListingTest, DefaultListLeavesOutArchivedAndRemovedPinnedFirst) {
    add({.id = "mold", .updated_at = "2025-01-01T00:00:00Z"});
    add({.id = "mnew", .status = "new", .updated_at = "2025-03-01T00:00:00Z"});
    add({.id = "mpin", .status = "pinned", .updated_at = "2024-01-01T00:00:00Z"});
    add({.id = "mgone", .status = "archived", .updated_at = "2025-05-01T00:00:00Z"});
    // Shares its status and time with mgone but is marked removed, so it must be missing even from
    // the "all" and "archived" lists.
    add({.id = "mhidden", .status = "archived", .updated_at = "2025-05-01T00:00:00Z", .hidden_status = "pinned"});
    EXPECT_EQ(ids({}), (Ids{"mpin", "mnew", "mold"}));
    EXPECT_EQ(ids({.status = "all"}), (Ids{"mpin", "mgone", "mnew", "mold"}));
    EXPECT_EQ(ids({.status = "archived"}), (Ids{"mgone"}));
    EXPECT_EQ(ids({.status = "pinned"}), (Ids{"mpin"}));
    // The status is compared exactly; an unknown spelling finds nothing and does not fall back to
    // the default list.
    EXPECT_EQ(ids({.status = "Pinned"}), (Ids{}));
}

TEST_F(ListingTest, FiltersByProjectScopeAndType) {
    add({.id = "ma", .scope = "project", .type = "feedback", .project = app});
    add({.id = "mb", .scope = "topic", .type = "feedback", .project = app});
    add({.id = "mc", .scope = "project", .type = "user", .project = api});
    add({.id = "md", .scope = "global", .type = "user"});
    EXPECT_EQ(ids({.project_id = app}), (Ids{"ma", "mb"}));
    EXPECT_EQ(ids({.scope = "project"}), (Ids{"ma", "mc"}));
    EXPECT_EQ(ids({.type = "user"}), (Ids{"mc", "md"}));
    // Filters combine with AND: ma fails on project and type, mb on all three, md on scope and
    // project, which leaves mc.
    EXPECT_EQ(ids({.scope = "project", .project_id = api, .type = "user"}), (Ids{"mc"}));
    EXPECT_EQ(ids({.scope = "nope"}), (Ids{}));
}

TEST_F(ListingTest, LimitDefaultsCapAndZero) {
    // One row more than the cap of 5000, so that the cap and not the table size decides the
    // result.
    add_many(5001);
    EXPECT_EQ(ids({}).size(), 500u);
    EXPECT_EQ(ids({.limit = 10000}).size(), 5000u);
    EXPECT_EQ(ids({.limit = 7}).size(), 7u);
    // Zero is a real limit that returns nothing; it does not stand for the default of 500.
    EXPECT_EQ(ids({.limit = 0}).size(), 0u);
    // The one-letter query yields no search term, so this too is a plain list, held to the same
    // cap.
    EXPECT_EQ(ids({.query = "n", .limit = 10000}).size(), 5000u);
}

TEST_F(ListingTest, OrderOfTiesAndCutsIsSqliteOwnSort) {
    // Many ideas share an update time; ids are not in table order. Whatever the
    // filter and the cut, the list is the one SQLite's ORDER BY gives.
    const char* statuses[] = {"reviewed", "new", "pinned", "archived", "reviewed", "new", "reviewed"};
    ASSERT_TRUE(db.exec("BEGIN").ok());
    for (int i = 0; i < 700; ++i) {
        char at[32];
        // The minutes run from 0 to 8, so 700 rows share nine update times and nearly every
        // position in the list depends on how ties fall.
        std::snprintf(at, sizeof at, "2025-01-01T00:%02d:00Z", (i * 37) % 9);
        // The multiplication scatters the ids without repeating one: i = 1 gives 7919, and i = 13
        // gives 102947 - 100003 = 2944. Every thirteenth row is marked removed, 54 in all.
        add({.id = numbered("m", (i * 7919) % 100003), .status = statuses[i % 7], .updated_at = at,
             .hidden_status = i % 13 == 0 ? std::optional<std::string>("reviewed") : std::nullopt});
    }
    ASSERT_TRUE(db.exec("COMMIT").ok());
    // The limit belongs to the reference query and is not applied afterwards: ORDER BY leaves ties
    // open, so SQLite may order them differently when the limit changes, and a shortened full list
    // would be no fair reference.
    auto sqlite_order = [&](const std::string& status_condition, uint64_t limit) {
        Ids out;
        std::string sql = "SELECT m.id FROM memories m WHERE m.hidden_status IS NULL" + status_condition +
                          " ORDER BY m.status = 'pinned' DESC, m.updated_at DESC LIMIT " + std::to_string(limit);
        auto st = db.prepare(sql);
        EXPECT_TRUE(st.ok());
        while (st.ok() && *st->step()) out.push_back(*st->get_text(0));
        return out;
    };
    struct Case {
        MemoryFilter filter;
        std::string status_condition;
        uint64_t limit;
    };
    // Each row states one request twice, as a filter and as the SQL it should amount to. An empty
    // filter stands for 500 rows without archived ones.
    const Case cases[] = {
        {{}, " AND m.status != 'archived'", 500},
        {{.limit = 1}, " AND m.status != 'archived'", 1},
        {{.limit = 40}, " AND m.status != 'archived'", 40},
        {{.limit = 5000}, " AND m.status != 'archived'", 5000},
        {{.limit = 90, .status = "new"}, " AND m.status = 'new'", 90},
        {{.limit = 5000, .status = "all"}, "", 5000},
        {{.limit = 333, .status = "all"}, "", 333},
        {{.status = "archived"}, " AND m.status = 'archived'", 500},
    };
    for (const auto& c : cases) {
        Ids want = sqlite_order(c.status_condition, c.limit);
        // Two empty lists would compare equal and prove nothing.
        ASSERT_FALSE(want.empty()) << c.status_condition;
        EXPECT_EQ(ids(c.filter), want) << c.status_condition << " limit " << c.limit;
    }
}

TEST_F(ListingTest, ShortListLeavesNoTransactionAndWorksInsideOne) {
    add({.id = "ma", .updated_at = "2025-01-02T00:00:00Z"});
    add({.id = "mb", .status = "pinned"});
    add({.id = "mc", .updated_at = "2025-01-03T00:00:00Z"});
    // The pinned mb leads although it is the oldest; mc is next by date, and the limit cuts ma.
    EXPECT_EQ(ids({.limit = 2}), (Ids{"mb", "mc"}));
    EXPECT_FALSE(db.in_transaction());
    // Inside the caller's transaction the list sees its uncommitted change and leaves it open.
    ASSERT_TRUE(db.exec("BEGIN").ok());
    ASSERT_TRUE(db.execute("UPDATE memories SET status = 'archived' WHERE id = 'mb'").ok());
    // Archiving mb takes it out of the list, which makes room for ma under the same limit.
    EXPECT_EQ(ids({.limit = 2}), (Ids{"mc", "ma"}));
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(db.exec("ROLLBACK").ok());
    EXPECT_EQ(ids({}), (Ids{"mb", "mc", "ma"}));
}

TEST_F(ListingTest, FullTextSearchRanksNameOverDescriptionOverBody) {
    add({.id = "mbody", .name = "Other", .body = "we deploy on fridays"});
    add({.id = "mdesc", .name = "Second", .description = "deployment notes"});
    add({.id = "mname", .name = "Deploy steps", .body = "run make"});
    add({.id = "mnone", .name = "Unrelated", .body = "nothing here"});
    add({.id = "mgone", .name = "Deploy old", .status = "archived"});
    // All the rows share one update time, so this order comes from the match alone. The term is a
    // prefix, which is how "deployment" in mdesc matches.
    EXPECT_EQ(ids({.query = "deploy"}), (Ids{"mname", "mdesc", "mbody"}));
    EXPECT_EQ(ids({.query = "DEPL"}), (Ids{"mname", "mdesc", "mbody"}));
    EXPECT_EQ(ids({.query = "deploy", .status = "all"}).size(), 4u);
    // Either word is enough.
    EXPECT_EQ(ids({.query = "fridays nothing"}).size(), 2u);
}

TEST_F(ListingTest, QueryWithoutUsableWordsIsNoQuery) {
    add({.id = "mold", .name = "alpha", .updated_at = "2025-01-01T00:00:00Z"});
    add({.id = "mnew", .name = "beta", .updated_at = "2025-02-01T00:00:00Z"});
    // These texts leave no term of two characters, so the plain list, newest first, comes back and
    // not an empty result.
    for (std::string q : {"x", "", "a b c", " - ; "}) EXPECT_EQ(ids({.query = q}), (Ids{"mnew", "mold"})) << q;
}

TEST_F(ListingTest, SearchSyntaxInTheQueryIsPlainWords) {
    add({.id = "mq", .name = "near and or", .body = "quoted \"text\""});
    // Each text is reduced to words before it reaches the index. Passed on raw, an open
    // parenthesis or quote would be a syntax error; here the minus sign excludes nothing and the
    // colon selects no column.
    for (std::string q : {"NEAR(and or", "\"quoted", "or*", "name:near", "-near", "^and"})
        EXPECT_EQ(ids({.query = q}), (Ids{"mq"})) << q;
}

TEST_F(ListingTest, DiacriticsAreIgnoredByTheIndex) {
    add({.id = "mdia", .name = "D\xC3\xAD" "a uno"});
    // The term itself keeps its accents; it is the index that folds them, so accented and plain
    // spellings meet there.
    EXPECT_EQ(ids({.query = "dia"}), (Ids{"mdia"}));
    EXPECT_EQ(ids({.query = "D\xC3\x8D" "A"}), (Ids{"mdia"}));
}

// Decomposed text ("e" then U+0301 for "Ã©", as macOS file names hold it): the
// accent stays in its word, as in the index, instead of cutting the word in two.
TEST_F(ListingTest, DecomposedAccentsStayInTheirWords) {
    // A combining mark does not count towards the two characters: the accented single "e" and the
    // circled "a" are dropped, and just the three-letter word remains.
    EXPECT_EQ(fts_terms("e\xCC\x81te\xCC\x81 e\xCC\x81 a\xE2\x83\x9D"), (Ids{"\"e\xCC\x81te\xCC\x81\"*"}));
    add({.id = "mnfc", .body = "\xC3\xA9t\xC3\xA9 \xC3\xA0 Paris"});
    add({.id = "mnfd", .body = "e\xCC\x81le\xCC\x80ve"});
    // The query is decomposed and the stored text composed; the next check crosses them the other
    // way round.
    EXPECT_EQ(ids({.query = "e\xCC\x81te\xCC\x81"}), (Ids{"mnfc"}));
    EXPECT_EQ(ids({.query = "\xC3\xA9l\xC3\xA8ve"}), (Ids{"mnfd"}));
    EXPECT_EQ(ids({.query = "E\xCC\x81LE\xCC\x80VE"}), (Ids{"mnfd"}));
}

TEST_F(ListingTest, ProjectAndWordsBindInOrder) {
    add({.id = "ma", .name = "cache rules", .project = app});
    add({.id = "mb", .name = "cache rules", .project = api});
    add({.id = "mc", .name = "cache rules", .status = "new", .project = app});
    // The words, status and project are all bound in one query. mb fails on the project and mc on
    // the status, so values bound in the wrong places would not give exactly ma.
    EXPECT_EQ(ids({.query = "cache", .status = "reviewed", .project_id = app}), (Ids{"ma"}));
    EXPECT_EQ(ids({.query = "cache", .project_id = api}), (Ids{"mb"}));
}

TEST_F(ListingTest, RowsCarryTheRecord) {
    add({.id = "ma", .name = "Name", .description = "Desc", .body = "Body", .project = app});
    auto r = query_memories(db, {.query = "name"});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    const Memory& m = r->front();
    EXPECT_EQ(m.description, "Desc");
    EXPECT_EQ(m.body, "Body");
    // The row was seeded with a project id alone; the name is filled in by the query.
    EXPECT_EQ(m.project_name, std::optional<std::string>("app"));
}

TEST_F(ListingTest, DamagedIndexIsAnError) {
    add({.id = "ma", .name = "cache"});
    ASSERT_TRUE(db.exec("DROP TABLE memories_fts").ok());
    // The idea itself is still in its table, so an empty result would look like "no match". The
    // search must fail and name the missing index.
    auto r = query_memories(db, {.query = "cache"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full_form().find("memories_fts"), std::string::npos) << r.error().full_form();
}

}  // namespace
}  // namespace noverra::test
