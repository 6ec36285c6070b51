#include <gtest/gtest.h>

#include <algorithm>

#include "noverra/themes.hpp"
#include "support/numbered.hpp"

namespace noverra::test {
namespace {

Memory idea(const std::string& id, const std::string& text) {
    Memory m;
    m.id = id;
    m.name = text;
    return m;
}

std::vector<std::string> ids_of(const std::vector<RelatedIdea>& r) {
    std::vector<std::string> out;
    for (const auto& x : r) out.push_back(x.memory.id);
    return out;
}

using Ids = std::vector<std::string>;

TEST(RelatedIdeas, SmallExample) {
    std::vector<Memory> ideas = {idea("m1", "alpha beta"), idea("m2", "alpha gamma"), idea("m3", "delta")};
    auto r = related_ideas_of(ideas, 0);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].memory.id, "m2");
    EXPECT_EQ(r[0].memory.name, "alpha gamma");
    EXPECT_NEAR(r[0].score, 0.1199, 5e-5);
    EXPECT_EQ(r[0].shared, Ids{"alpha"});
    EXPECT_EQ(ids_of(related_ideas_of(ideas, 1)), Ids{"m1"});
    EXPECT_TRUE(related_ideas_of(ideas, 2).empty());
    EXPECT_TRUE(related_ideas_of(ideas, 3).empty());
    EXPECT_TRUE(related_ideas_of({}, 0).empty());
}

TEST(RelatedIdeas, BelowThresholdIsLeftOut) {
    std::vector<Memory> ideas = {idea("m1", "alpha beta gamma"), idea("m2", "alpha delta"), idea("m3", "epsilon")};
    EXPECT_TRUE(related_ideas_of(ideas, 0).empty());
    EXPECT_TRUE(related_ideas_of(ideas, 1).empty());
}

TEST(RelatedIdeas, EmptyWordSetRelatesToNothing) {
    std::vector<Memory> ideas = {idea("m1", "the and"), idea("m2", "alpha beta"), idea("m3", "alpha beta"),
                                 idea("m4", "gamma")};
    EXPECT_TRUE(related_ideas_of(ideas, 0).empty());
    EXPECT_EQ(ids_of(related_ideas_of(ideas, 1)), Ids{"m3"});
}

TEST(RelatedIdeas, OrderTiesAndLimit) {
    // Eight equal relatives and one closer one at the end: the closer one first,
    // then the equal ones in list order, six in all; the idea itself never.
    std::vector<Memory> ideas = {idea("m0", "apple banana")};
    for (int i = 1; i <= 8; ++i) ideas.push_back(idea(numbered("m", i), "apple kiwi"));
    ideas.push_back(idea("m9", "apple banana"));
    for (int i = 0; i < 6; ++i) ideas.push_back(idea(numbered("x", i), "quince"));
    auto r = related_ideas_of(ideas, 0);
    EXPECT_EQ(ids_of(r), (Ids{"m9", "m1", "m2", "m3", "m4", "m5"}));
    EXPECT_GT(r[0].score, r[1].score);
    EXPECT_EQ(r[1].score, r[5].score);
}

TEST(RelatedIdeas, SharedWordsByWeightThenBytes) {
    std::vector<Memory> ideas = {
        idea("m0", "apple banana cherry grape melon"), idea("m1", "melon grape cherry banana apple"),
        idea("m2", "apple banana"), idea("m3", "apple"), idea("m4", "quince"), idea("m5", "quince"),
        idea("m6", "melon")};
    auto r = related_ideas_of(ideas, 0);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].memory.id, "m1");
    // cherry and grape weigh most (equal, byte order); banana and melon tie next.
    EXPECT_EQ(r[0].shared, (Ids{"cherry", "grape", "banana"}));
}

// Words alike in their first 8 or 16 bytes, in any case, cut from texts of every
// length: only the same word, lowered, is shared.
TEST(RelatedIdeas, WordsAlikeInTheirFirstBytesStayApart) {
    const std::string w16 = "abcdefghijklmnop";
    struct Case {
        std::string target;
        std::vector<std::string> others;
        Ids want;  // the others related to the target, as "o" + position
    };
    const Case cases[] = {
        {w16, {w16 + "q", w16.substr(0, 15), "ABCDEFGHIJKLMNOP", w16 + "qrstuvwxyz"}, {"o2"}},
        {w16 + "q", {w16, w16 + "Q", w16 + "qr"}, {"o1"}},
        {"abcdefgh", {"abcdefghi", "abcdefg", "ABCDEFGH", "abcdefgh."}, {"o2", "o3"}},
        {"abcdefgh zz9", {"x abcdefghi", "abcdefgh  long enough text to read sixteen bytes at once"}, {"o1"}},
        {w16 + "\xC3\xA9", {w16, w16 + "\xC3\x89 more words after it"}, {"o1"}},
        {"caf\xC3\xA9s zzzzzzzzzzzzzzzz", {"caf", "CAF\xC3\x89S", "cafes"}, {"o1"}},
    };
    for (const auto& c : cases) {
        std::vector<Memory> ideas = {idea("t", c.target)};
        for (size_t i = 0; i < c.others.size(); ++i) ideas.push_back(idea(numbered("o", static_cast<int>(i)), c.others[i]));
        for (int i = 0; i < 4; ++i) ideas.push_back(idea(numbered("f", i), "filler"));
        Ids got = ids_of(related_ideas_of(ideas, 0));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want) << c.target;
    }
}

TEST(RankSearch, SmallExample) {
    std::vector<Memory> ideas = {idea("m1", "alpha beta"), idea("m2", "alpha gamma"), idea("m3", "delta")};
    auto r = rank_search(ideas, {ideas[0]});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].memory.id, "m2");
    EXPECT_NEAR(r[0].score, 0.1199, 5e-5);
    EXPECT_EQ(r[0].shared, Ids{"alpha"});
}

TEST(RankSearch, SharedWordsFollowTheQueryVector) {
    std::vector<Memory> ideas = {
        idea("m0", "apple banana cherry grape melon"), idea("m1", "melon grape cherry banana apple"),
        idea("m2", "apple banana"), idea("m3", "apple"), idea("m4", "quince"), idea("m5", "quince"),
        idea("m6", "melon")};
    // melon is in both matches, so its product passes banana's although both weigh the same.
    auto r = rank_search(ideas, {ideas[0], ideas[6]});
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].memory.id, "m1");
    EXPECT_EQ(r[0].shared, (Ids{"cherry", "grape", "melon"}));
    for (const auto& x : r) {
        EXPECT_NE(x.memory.id, "m0");
        EXPECT_NE(x.memory.id, "m6");
    }
}

TEST(RankSearch, OnlyTheFirstEightMatchesFormTheQuery) {
    std::vector<Memory> ideas;
    std::vector<Memory> matches;
    for (int i = 0; i < 8; ++i) {
        ideas.push_back(idea(numbered("s", i), "the and why 42"));
        matches.push_back(ideas.back());
    }
    ideas.push_back(idea("late", "alpha beta"));
    ideas.push_back(idea("near", "alpha beta"));
    ideas.push_back(idea("far", "gamma"));
    // The ninth match has words, but only positions 0 to 7 add to the query:
    // the query stays empty and nothing is related.
    matches.push_back(ideas[8]);
    EXPECT_TRUE(rank_search(ideas, matches).empty());

    // With a wordy match at position 7 the ninth match is still excluded.
    matches[7] = ideas[9];
    matches[8] = ideas[8];
    std::vector<Memory> more = ideas;
    more.push_back(idea("also", "alpha beta"));
    auto r = rank_search(more, matches);
    EXPECT_EQ(ids_of(r), Ids{"also"});
}

TEST(RankSearch, MatchesNotInTheListStillTakeTheirPlace) {
    std::vector<Memory> ideas = {idea("m1", "alpha beta"), idea("m2", "alpha beta"), idea("m3", "gamma")};
    auto ghost = idea("gone", "alpha beta");
    auto r = rank_search(ideas, {ghost, ideas[0]});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].memory.id, "m2");
    // Only the second match counts, with the factor 1 / 1.3; the cosine is unchanged.
    EXPECT_NEAR(r[0].score, 1.0, 1e-12);
}

TEST(RankSearch, AtMostEightBestFirst) {
    std::vector<Memory> ideas = {idea("q", "alpha beta gamma")};
    for (int i = 0; i < 10; ++i) ideas.push_back(idea(numbered("w", i), "alpha delta"));
    ideas.push_back(idea("best", "alpha beta gamma"));
    for (int i = 0; i < 10; ++i) ideas.push_back(idea(numbered("z", i), "omega"));
    auto r = rank_search(ideas, {ideas[0]});
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(ids_of(r), (Ids{"best", "w0", "w1", "w2", "w3", "w4", "w5", "w6"}));
}

}  // namespace
}  // namespace noverra::test
