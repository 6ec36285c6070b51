/*
 * Pins down how build_themes groups ideas into named themes, by project topics and by capitalised
 * words, and how display_form picks a spelling. Most tests build Memory values in memory and pass
 * them straight in, so the store supplies only the project topics. The fixture's themes helper
 * turns an error into a test failure and an empty list. Several tests add filler ideas, because
 * the total number of ideas decides how common a word may be.
 */
#include "noverra/themes.hpp"
#include "support/fixture.hpp"
#include "support/numbered.hpp"

namespace noverra::test {
namespace {

using Ids = std::vector<std::string>;

// The id doubles as the name, so neither adds a capitalised word to the text. Leaving out chat or
// topic keeps that field empty.
Memory idea(const std::string& id, std::optional<std::string> chat, const std::string& body,
            std::optional<std::string> topic = std::nullopt) {
    Memory m;
    m.id = id;
    m.name = id;
    m.body = body;
    m.origin_session = std::move(chat);
    m.topic = std::move(topic);
    return m;
}

// Ideas that hold none of the words under test.
void add_fillers(std::vector<Memory>& ideas, size_t until) {
    // The limit is the total size, not the number to add: from 4 ideas, until = 10 adds f4 to f9.
    // Fillers have no chat and no capitals, so they only raise the total.
    for (size_t i = ideas.size(); i < until; ++i)
        ideas.push_back(idea(numbered("f", i), std::nullopt, "plain filler"));
}

class ThemesTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        auto p = ensure_project(db, "/work/app");
        // Stops before the result is dereferenced if the project could not be registered.
        ASSERT_TRUE(p.ok());
        project = *p;
    }
    void topic(const std::string& t) {
        ASSERT_TRUE(db.execute("INSERT INTO project_topics (project_id, topic) VALUES (?1, ?2)", project, t).ok());
    }
    std::vector<Theme> themes(const std::vector<Memory>& ideas) {
        auto r = build_themes(db, ideas);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_form());
        return r.ok() ? *r : std::vector<Theme>{};
    }
    // The pointer leads into the given list, so the caller must keep that list in a variable while
    // using it. A missing name gives nullptr.
    const Theme* find(const std::vector<Theme>& all, const std::string& name) {
        for (const auto& t : all)
            if (t.name == name) return &t;
        return nullptr;
    }
    Database db;
    int64_t project = 0;
};

TEST_F(ThemesTest, NoIdeasNoThemesAndNoRead) {
    topic("billing");
    // This Database was never opened, so success shows that an empty list is answered without the
    // store. The topic above sits in db and must not matter.
    Database closed;
    auto r = build_themes(closed, {});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
}

TEST_F(ThemesTest, TopicsQueryErrorIsReturned) {
    // The list holds one idea, since an empty one would return before the query that is meant to
    // fail.
    ASSERT_TRUE(db.exec("DROP TABLE project_topics").ok());
    auto r = build_themes(db, {idea("m1", std::nullopt, "text")});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full_form().find("project_topics"), std::string::npos);
}

TEST_F(ThemesTest, TopicThemes) {
    topic("billing");
    topic("unused");
    topic("ml");
    topic("project");
    // Three routes lead into billing: m1 carries the topic in another case, m2 has the word in its
    // body and m3 its plural. The other topics have too few ideas here: none for unused, only m4
    // for ml and only m5 for project.
    std::vector<Memory> ideas = {
        idea("m1", "c1", "Invoice retries", std::string("Billing")),
        idea("m2", "c1", "the billing flow"),
        idea("m3", "c2", "monthly billings export"),
        idea("m4", "c2", "training models", std::string("ml")),
        idea("m5", "c3", "whatever here", std::string("project")),
        idea("m6", "c3", "nothing to see"),
    };
    auto all = themes(ideas);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "billing");
    EXPECT_TRUE(all[0].topic);
    EXPECT_EQ(all[0].ids, (Ids{"m1", "m2", "m3"}));
}

TEST_F(ThemesTest, TopicMembersCarryItOrHoldAllItsWords) {
    // The topic "WEB-DEV" becomes the theme web-dev with the words web and dev.
    std::vector<Memory> ideas = {
        idea("m1", "c1", "routing", std::string("WEB-DEV")),
        idea("m2", "c2", "the web dev server"),
        idea("m3", "c3", "web only"),
    };
    // No project topic was added, so the theme comes from the topic m1 carries. m3 lacks "dev" and
    // stays out, and the remaining two ideas are enough for a topic.
    auto all = themes(ideas);
    auto t = find(all, "web-dev");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->topic);
    EXPECT_EQ(t->ids, (Ids{"m1", "m2"}));
}

// One row of the table below: the ideas passed in and the single theme expected from them. With
// theme nullptr, ids is left empty and not compared.
struct WordCase {
    const char* label;
    std::vector<Memory> ideas;
    const char* theme;  // nullptr: no theme expected
    Ids ids;
};

// No topics are stored or carried here, so a theme can only come from a word. Cases that differ in
// one point share their texts where possible, which shows what tips the result.
TEST_F(ThemesTest, WordCandidates) {
    std::vector<WordCase> cases;
    // Kafka stands in mid-sentence in all three ideas, and c1 and c2 make two chats. "We", "Logs"
    // and "Consumers" are capitalised only as first words.
    cases.push_back({"three ideas, two chats",
                     {idea("m1", "c1", "We deploy with Kafka quickly"), idea("m2", "c1", "Logs go to Kafka fast"),
                      idea("m3", "c2", "Consumers read Kafka offsets")},
                     "Kafka",
                     {"m1", "m2", "m3"}});
    // Same texts as above, but all from c1: three ideas from a single conversation do not make a
    // theme.
    cases.push_back({"one chat only",
                     {idea("m1", "c1", "We deploy with Kafka quickly"), idea("m2", "c1", "Logs go to Kafka fast"),
                      idea("m3", "c1", "Consumers read Kafka offsets")},
                     nullptr,
                     {}});
    // Three missing chats count as three different ones, not as one shared empty chat.
    cases.push_back({"ideas without a chat are chats of their own",
                     {idea("m1", std::nullopt, "We deploy with Kafka quickly"),
                      idea("m2", std::nullopt, "Logs go to Kafka fast"),
                      idea("m3", std::nullopt, "Consumers read Kafka offsets")},
                     "Kafka",
                     {"m1", "m2", "m3"}});
    // A full stop, an exclamation mark, a colon and a line break each start a sentence, so none of
    // the six uses of Docker counts as mid-sentence.
    cases.push_back({"capitalised only at sentence starts",
                     {idea("m1", "c1", "Docker. Docker is fast"), idea("m2", "c2", "Docker! Docker builds"),
                      idea("m3", "c3", "ok: Docker runs\nDocker stops")},
                     nullptr,
                     {}});
    // One capitalised use against two in lower case.
    cases.push_back({"lower case in most places",
                     {idea("m1", "c1", "run docker daily"), idea("m2", "c2", "with docker again"),
                      idea("m3", "c3", "via Docker here")},
                     nullptr,
                     {}});
    // The plural in m4 joins although it is in lower case. All four ideas hold the word and it is
    // still a theme: the cap that stops four holders among ten ideas does not apply to so small a
    // set.
    cases.push_back({"a plural belongs",
                     {idea("m1", "c1", "run Docker daily"), idea("m2", "c2", "with Docker again"),
                      idea("m3", "c3", "via Docker here"), idea("m4", "c4", "many dockers")},
                     "Docker",
                     {"m1", "m2", "m3", "m4"}});
    // Built like the Docker case, so the length of the word is what rules it out.
    cases.push_back({"three letters never",
                     {idea("m1", "c1", "call the API daily"), idea("m2", "c2", "with API again"),
                      idea("m3", "c3", "via API here")},
                     nullptr,
                     {}});
    // Kafka is capitalised inside each text, but without a blank the text does not count as prose.
    cases.push_back({"a text without a blank is not read for capitals",
                     {idea("m1", "c1", "logs,Kafka,queue"), idea("m2", "c2", "logs,Kafka,queue"),
                      idea("m3", "c3", "logs,Kafka,queue")},
                     nullptr,
                     {}});
    // m1 opens with the word, so only m2 and m3 give mid-sentence uses; m1 is still listed as a
    // member.
    cases.push_back({"two mid-sentence uses are enough",
                     {idea("m1", "c1", "Kafka first"), idea("m2", "c2", "go Kafka now"),
                      idea("m3", "c3", "via Kafka here")},
                     "Kafka",
                     {"m1", "m2", "m3"}});
    // One use fewer than the case above: only m3 has the word in mid-sentence.
    cases.push_back({"a single mid-sentence use is not",
                     {idea("m1", "c1", "Kafka first"), idea("m2", "c2", "Kafka second"),
                      idea("m3", "c3", "via Kafka here")},
                     nullptr,
                     {}});
    {
        // N = 10: the cap is 3, so a word in 4 ideas is too common.
        std::vector<Memory> ideas = {idea("m1", "c1", "use Redis here"), idea("m2", "c2", "via Redis now"),
                                     idea("m3", "c3", "per Redis call"), idea("m4", "c4", "all Redis keys")};
        add_fillers(ideas, 10);
        // The case takes a copy of the list, so growing it to eleven below leaves this one at ten.
        cases.push_back({"ten ideas, four holders", ideas, nullptr, {}});
        // N = 11: the cap is 4.
        add_fillers(ideas, 11);
        cases.push_back({"eleven ideas, four holders", ideas, "Redis", {"m1", "m2", "m3", "m4"}});
    }
    for (const auto& c : cases) {
        auto all = themes(c.ideas);
        if (!c.theme) {
            // The message is built only when the check fails, which means the list is not empty
            // and front() has an element.
            EXPECT_TRUE(all.empty()) << c.label << ": " << all.front().name;
            continue;
        }
        // Guards all[0] below. A wrong count ends the whole test, so later cases do not run.
        ASSERT_EQ(all.size(), 1u) << c.label;
        EXPECT_EQ(all[0].name, c.theme) << c.label;
        EXPECT_FALSE(all[0].topic) << c.label;
        EXPECT_EQ(all[0].ids, c.ids) << c.label;
    }
}

// The pairs are 3 in m1, 2 in m2 and 2 in m3, and 7 of 10 is exactly the limit, which must still
// count.
TEST_F(ThemesTest, PhraseAtSeventyPercent) {
    // Apache and Kafka each stand 10 times in mid-sentence, 7 of them together.
    std::vector<Memory> ideas = {
        idea("m1", "c1", "go Apache Kafka and Apache Kafka and Apache Kafka"),
        idea("m2", "c2", "go Apache Kafka and Apache Kafka and Apache and Kafka"),
        idea("m3", "c2", "go Apache Kafka and Apache Kafka and Apache and Kafka and Apache and Kafka"),
    };
    add_fillers(ideas, 10);
    auto all = themes(ideas);
    // One theme only: the phrase replaces its two words instead of standing beside them.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Apache Kafka");
    EXPECT_EQ(all[0].ids, (Ids{"m1", "m2", "m3"}));
}

// Each idea has 3 pairs, and m3 adds 4 separate uses of each word: 9 of 13 is about 0.692, just
// under the limit.
TEST_F(ThemesTest, NoPhraseBelowSeventyPercent) {
    // 13 mid-sentence uses each, 9 together: 69 %.
    std::vector<Memory> ideas = {
        idea("m1", "c1", "go Apache Kafka and Apache Kafka and Apache Kafka"),
        idea("m2", "c2", "go Apache Kafka and Apache Kafka and Apache Kafka"),
        idea("m3", "c2",
             "go Apache Kafka and Apache Kafka and Apache Kafka and Apache and Kafka and Apache and Kafka "
             "and Apache and Kafka and Apache and Kafka"),
    };
    add_fillers(ideas, 10);
    auto all = themes(ideas);
    // Both words have the same three ideas, so the names decide the order.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "Apache");
    EXPECT_EQ(all[1].name, "Kafka");
}

TEST_F(ThemesTest, DisplayFormNamesTheTheme) {
    // In all, Redis is written 3 times, REDIS once and redis once. The spellings count as one
    // word, and the most frequent one becomes the name.
    std::vector<Memory> ideas = {idea("m1", "c1", "run REDIS here and Redis there"), idea("m2", "c2", "via Redis now"),
                                 idea("m3", "c3", "per redis call and Redis again")};
    auto all = themes(ideas);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Redis");
}

TEST_F(ThemesTest, TopicWinsOverWordOfTheSameName) {
    topic("kafka");
    // These texts make the word theme "Kafka" in WordCandidates, so the lower-case name below
    // shows that the topic took its place and was not merely added.
    std::vector<Memory> ideas = {idea("m1", "c1", "We deploy with Kafka quickly"), idea("m2", "c1", "Logs go to Kafka fast"),
                                 idea("m3", "c2", "Consumers read Kafka offsets")};
    auto all = themes(ideas);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "kafka");
    EXPECT_TRUE(all[0].topic);
    EXPECT_EQ(all[0].ids, (Ids{"m1", "m2", "m3"}));
}

TEST_F(ThemesTest, AtMostFortyLargestFirstTopicsFirstThenName) {
    // 45 word candidates of 3 ideas each, one of 4 ideas, one topic of 3 ideas.
    std::string body = "see Bigword";
    std::vector<std::string> names;
    // The names run from Wordaa to Wordaz and on from Wordba to Wordbs, already in alphabetical
    // order, so they can be compared by index later. The "and" between them keeps neighbours from
    // forming phrases.
    for (int i = 0; i < 45; ++i) {
        std::string w = "Word";
        w += static_cast<char>('a' + i / 26);
        w += static_cast<char>('a' + i % 26);
        names.push_back(w);
        body += " and " + w;
    }
    // The zeta ideas are members through their topic alone, and "Zeta" in m7 must count as the
    // same topic.
    std::vector<Memory> ideas = {idea("m1", "c1", body), idea("m2", "c1", body), idea("m3", "c2", body),
                                 idea("m4", "c3", "see Bigword"), idea("m5", "c3", "alpha", std::string("zeta")),
                                 idea("m6", "c4", "beta", std::string("zeta")), idea("m7", "c5", "gamma", std::string("Zeta"))};
    // Bigword has four holders, which ten ideas would rule out as too common; fourteen leave room
    // for it.
    add_fillers(ideas, 14);
    auto all = themes(ideas);
    // There are 47 candidates: Bigword, zeta and 45 words. The cut at 40 leaves 38 words, Wordaa
    // to Wordbl, and drops the last seven.
    ASSERT_EQ(all.size(), 40u);
    // Size comes before kind: a word with four ideas stands ahead of a topic with three. The topic
    // then leads the words that also have three.
    EXPECT_EQ(all[0].name, "Bigword");
    EXPECT_EQ(all[0].ids, (Ids{"m1", "m2", "m3", "m4"}));
    EXPECT_EQ(all[1].name, "zeta");
    EXPECT_TRUE(all[1].topic);
    EXPECT_EQ(all[1].ids, (Ids{"m5", "m6", "m7"}));
    for (size_t i = 2; i < 40; ++i) {
        EXPECT_EQ(all[i].name, names[i - 2]);
        EXPECT_EQ(all[i].ids, (Ids{"m1", "m2", "m3"}));
    }
}

// Pandas and PANDAS tie at 2, and PANDAS wins because the byte for "A" is smaller than the one for
// "a". A word with no recorded forms comes back unchanged.
TEST(DisplayForm, MostFrequentThenSmallestBytes) {
    WrittenForms forms;
    forms["redis"] = {{"Redis", 3}, {"REDIS", 1}};
    forms["pandas"] = {{"Pandas", 2}, {"PANDAS", 2}};
    EXPECT_EQ(display_form(forms, "redis"), "Redis");
    EXPECT_EQ(display_form(forms, "pandas"), "PANDAS");
    EXPECT_EQ(display_form(forms, "kafka"), "kafka");
}

}  // namespace
}  // namespace noverra::test
