/*
 * Tests origin_chat_titles, which takes a list of ideas and returns a map from the id of each chat
 * they came from to a title for display. Rows are inserted through the fixture's chat(), ideas are
 * built with from_chat(), and titles() runs the lookup. The cases cover how a title is chosen or
 * replaced by a fallback, when a start time is added to tell equal titles apart, how many queries
 * are run, and what happens when a row is missing or the database fails.
 */
#include <sqlite3.h>

#include "noverra/dashboard.hpp"
#include "support/fixture.hpp"
#include "support/insight_rows.hpp"
#include "support/time_zone.hpp"

namespace noverra::test {
namespace {

using namespace insight;

using Titles = std::unordered_map<std::string, std::string>;

// Sets only the idea's id and its origin; nullopt stands for an idea that came from no chat.
Memory from_chat(const std::string& id, std::optional<std::string> chat) {
    Memory m;
    m.id = id;
    m.origin_session = std::move(chat);
    return m;
}

class ChatTitlesTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
    }
    void chat(const std::string& id, std::optional<std::string> title, const std::string& started_at = "2025-03-14T09:05:00Z",
              std::optional<std::string> prompt = std::nullopt) {
        ChatRow r;
        r.id = id;
        r.title = std::move(title);
        r.started_at = started_at;
        r.first_prompt = std::move(prompt);
        insert_chat(db, r);
    }
    // On an error it records a failure and returns an empty map, so the caller's comparisons can
    // still run.
    Titles titles(const std::vector<Memory>& ideas) {
        auto r = origin_chat_titles(db, ideas);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_form());
        return r.ok() ? *r : Titles{};
    }
    Database db;
    // Pins the zone so that times stored with Z appear unchanged in the expected titles, whatever
    // machine runs the tests.
    ScopedTimeZone tz{"UTC"};
};

// SQLite calls this as each traced statement starts; ctx is the counter's address given at
// registration.
int count_statements(unsigned, void* ctx, void*, void*) {
    ++*static_cast<int*>(ctx);
    return 0;
}

TEST_F(ChatTitlesTest, NoChatsNoQuery) {
    // Never opened, so there is no sessions table to read: with no chat ids to look up, the answer
    // must come without a query.
    Database closed;
    auto r = origin_chat_titles(closed, {});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    r = origin_chat_titles(closed, {from_chat("m1", std::nullopt), from_chat("m2", std::nullopt)});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
}

TEST_F(ChatTitlesTest, OneQueryPerChat) {
    chat("s1", std::string("Fix login"));
    chat("s2", std::string("Other"));
    int statements = 0;
    // Registered after the inserts so that they aren't counted. Six ideas from two chats must then
    // give 2 statements, not 6.
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, count_statements, &statements);
    std::vector<Memory> ideas;
    for (int i = 0; i < 5; ++i) ideas.push_back(from_chat("m" + std::to_string(i), std::string("s1")));
    ideas.push_back(from_chat("m9", std::string("s2")));
    auto t = titles(ideas);
    // Tracing is switched off before `statements` goes out of scope; a statement run later, for
    // instance during teardown, would otherwise write through a dangling pointer.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    EXPECT_EQ(t, (Titles{{"s1", "Fix login"}, {"s2", "Other"}}));
    EXPECT_EQ(statements, 2);
}

TEST_F(ChatTitlesTest, SharedTitlesGetTheirLocalStartTime) {
    chat("s1", std::string("Fix login"), "2025-03-14T09:05:00Z");
    chat("s2", std::string("Fix login"), "2025-03-15T10:00:00Z");
    chat("s3", std::string("Deploy"), "2025-03-16T10:00:00Z");
    chat("s4", std::string("fix login"), "2025-03-16T10:00:00Z");
    std::vector<Memory> ideas = {from_chat("m1", std::string("s1")), from_chat("m2", std::string("s2")),
                                 from_chat("m3", std::string("s3")), from_chat("m4", std::string("s4"))};
    // Only exact matches count as shared: s1 and s2 both get their time, while s4 differs in case
    // and stays bare.
    EXPECT_EQ(titles(ideas), (Titles{{"s1", "Fix login \u00b7 2025-03-14 09:05"},
                                     {"s2", "Fix login \u00b7 2025-03-15 10:00"},
                                     {"s3", "Deploy"},
                                     {"s4", "fix login"}}));
    // Alone in an answer, a shared title stays bare.
    EXPECT_EQ(titles({ideas[0]}), (Titles{{"s1", "Fix login"}}));
}

TEST_F(ChatTitlesTest, TimeIsShownInTheComputersZone) {
    tz.set("Asia/Kolkata");
    chat("s1", std::string("Fix login"), "2025-03-14T09:05:00Z");
    chat("s2", std::string("Fix login"), "2025-03-14T20:10:59.250+01:00");
    auto t = titles({from_chat("m1", std::string("s1")), from_chat("m2", std::string("s2"))});
    // Kolkata is 5:30 ahead of UTC, so 09:05 becomes 14:35. For s2, 20:10:59.250 at +01:00 is
    // 19:10:59 UTC, which is 00:40:59 on the next day; the seconds are cut off, not rounded up to
    // 00:41.
    EXPECT_EQ(t["s1"], "Fix login \u00b7 2025-03-14 14:35");
    EXPECT_EQ(t["s2"], "Fix login \u00b7 2025-03-15 00:40");
}

TEST_F(ChatTitlesTest, UnparsableStartTimeKeepsTheBareTitle) {
    // Among these are a space in place of the T, a day that February doesn't have, a time without
    // a zone and an hour of 24. Each must be refused, not shifted to a nearby valid time.
    const char* bad[] = {"yesterday", "2025-03-14 09:05:00", "2025-02-30T09:05:00Z", "2025-03-14T09:05:00",
                         "2025-03-14T24:00:00Z", ""};
    for (const char* b : bad) {
        // The loop inserts the same two ids each time round, so the earlier rows have to go first.
        ASSERT_TRUE(db.exec("DELETE FROM sessions").ok());
        chat("s1", std::string("Same"), "2025-03-14T09:05:00Z");
        chat("s2", std::string("Same"), b);
        auto t = titles({from_chat("m1", std::string("s1")), from_chat("m2", std::string("s2"))});
        // s1 still gets its time: the titles are equal even though only one of the two can be
        // dated.
        EXPECT_EQ(t["s1"], "Same \u00b7 2025-03-14 09:05") << b;
        EXPECT_EQ(t["s2"], "Same") << b;
    }
}

TEST_F(ChatTitlesTest, TitleFallbacks) {
    chat("s-title-blank", std::string(" \n \t"), "2025-03-14T09:05:00Z", std::string("a prompt"));
    chat("s-prompt", std::nullopt, "2025-03-14T09:05:00Z", std::string("\n  Deploy notes  \nmore"));
    chat("s-neither", std::nullopt);
    chat("s-long", std::string(std::string(85, 'x')));
    chat("short", std::nullopt);
    auto t = titles({from_chat("m1", std::string("s-title-blank")), from_chat("m2", std::string("s-prompt")),
                     from_chat("m3", std::string("s-neither")), from_chat("m4", std::string("s-long")),
                     from_chat("m5", std::string("short"))});
    // A blank title goes straight to the id fallback although this chat has a prompt; the prompt
    // is used when the title is NULL, as for s-prompt, and then gives its first non-blank line,
    // trimmed. The fallback keeps the first 8 characters of the id, or the whole id when it is
    // shorter.
    EXPECT_EQ(t["s-title-blank"], "Chat s-title-");
    EXPECT_EQ(t["s-prompt"], "Deploy notes");
    EXPECT_EQ(t["s-neither"], "Chat s-neithe");
    // 85 characters are cut to 79 plus the ellipsis, 80 in all.
    EXPECT_EQ(t["s-long"], std::string(79, 'x') + "\u2026");
    EXPECT_EQ(t["short"], "Chat short");
}

TEST_F(ChatTitlesTest, MissingChatRowGetsTheFallbackTitle) {
    // Both fall back to "Chat 0123abcd" and have no start time: both stay bare.
    auto t = titles({from_chat("m1", std::string("0123abcd-1111")), from_chat("m2", std::string("0123abcd-2222"))});
    EXPECT_EQ(t, (Titles{{"0123abcd-1111", "Chat 0123abcd"}, {"0123abcd-2222", "Chat 0123abcd"}}));
}

TEST_F(ChatTitlesTest, DatabaseErrorIsReturned) {
    // With the table renamed the lookup itself fails. Unlike a missing row, that must reach the
    // caller as an error and not be covered by a fallback title.
    ASSERT_TRUE(db.exec("ALTER TABLE sessions RENAME TO sessions_old").ok());
    auto r = origin_chat_titles(db, {from_chat("m1", std::string("s1"))});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full_form().find("sessions"), std::string::npos);
}

}  // namespace
}  // namespace noverra::test
