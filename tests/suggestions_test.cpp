/*
 * Tests how active ideas are gathered into suggestions: the words an idea is compared by, the rule
 * for joining two ideas, and the key, kind, projects and order of the results. A slow reference
 * that compares all pairs is set against consolidation_groups on generated ideas, and against the
 * whole path through the database in the last test. The database tests seed ideas with chosen
 * update times, because the read order decides the order of members and groups. They read results
 * through one helper, which also compares the library's other two entry points.
 */
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <tuple>

#include "noverra/dashboard.hpp"
#include "support/fixture.hpp"
#include "support/idea_seed.hpp"

namespace noverra::test {
namespace {

using Ids = std::vector<std::string>;
using Groups = std::vector<std::vector<size_t>>;

// The grouping rule as written: every pair in order, joined through find_root
// with path shortening. The library must give the same groups without
// visiting every pair.
Groups all_pairs_groups(const std::vector<Memory>& ideas) {
    const size_t n = ideas.size();
    // The words as small numbers, each set sorted, so that every pair is cheap.
    std::map<std::string, int> numbers;
    std::vector<std::vector<int>> sets;
    for (const auto& m : ideas) {
        std::vector<int> set;
        // emplace leaves a known word's number alone and gives a new word the current size of the
        // map: the first word seen gets 0, the next new one 1, and a repeat in a later idea gets
        // its old number back.
        for (const auto& w : suggestion_words(m)) set.push_back(numbers.emplace(w, static_cast<int>(numbers.size())).first->second);
        std::sort(set.begin(), set.end());
        sets.push_back(std::move(set));
    }
    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t{0});
    std::function<size_t(size_t)> find_root = [&](size_t x) -> size_t {
        if (parent[x] == x) return x;
        size_t r = find_root(parent[x]);
        parent[x] = r;
        return r;
    };
    std::vector<int> common;
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            common.clear();
            std::set_intersection(sets[i].begin(), sets[i].end(), sets[j].begin(), sets[j].end(),
                                  std::back_inserter(common));
            size_t shared = common.size();
            // Two ideas without words give 0/0, which is NaN in floating point; shared is then 0,
            // so the pair is refused before the ratio counts.
            double ratio = static_cast<double>(shared) / static_cast<double>(std::max(sets[i].size(), sets[j].size()));
            // Both limits must hold: 2 shared words of 4 in the larger set pass at 0.5, 2 of 5
            // fail at 0.4, and 1 of 2 fails on the count although its ratio is 0.5.
            if (shared >= 2 && ratio >= 0.5) {
                size_t rj = find_root(j);
                size_t ri = find_root(i);
                // The direction matters, since groups come out in the order of their roots. The
                // root is not always the last member: with matches 0-1, 0-3 and 1-2, the parent of
                // 0 becomes 1, that of 1 becomes 3 and that of 3 becomes 2, so the group {0, 1, 2,
                // 3} is listed under 2.
                parent[ri] = rj;
            }
        }
    }
    // One bucket for each index; only roots fill theirs. Walking x upwards keeps the members in
    // input order, and a bucket of one is an idea that matched nothing.
    Groups by_root(n);
    for (size_t x = 0; x < n; ++x) by_root[find_root(x)].push_back(x);
    Groups out;
    for (auto& g : by_root)
        if (g.size() >= 2) out.push_back(g);
    return out;
}

// Ideas drawn from a vocabulary with a skewed frequency, so that common words
// sit in many ideas; with `clusters`, most words of an idea come from one of
// that many small word pools, so that many groups of several sizes form and
// chain. Stop words, short words, digits and accented capitals are mixed in.
std::vector<Memory> generated_ideas(uint32_t seed, size_t n, size_t vocab, size_t clusters = 0) {
    // The engine gives the same numbers everywhere, but std::discrete_distribution may turn them
    // into different words on another standard library, so tests should not rest on exact text.
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (size_t i = 0; i < vocab; ++i) words.push_back("term" + std::to_string(i));
    // The literal is split before AND because a hex escape takes in every hex digit that follows,
    // and A is one.
    const char* extras[] = {"the", "ab", "2024", "Proyecto", "\xC3\x91" "AND\xC3\x9A", "deploy_script-ok", "USER"};
    std::vector<double> weights;
    // Word i weighs 1 / (i + 1), so term0 is drawn about ten times as often as term9.
    for (size_t i = 0; i < vocab; ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    auto text = [&](size_t count, size_t cluster) {
        std::string s;
        for (size_t k = 0; k < count; ++k) {
            if (!s.empty()) s += (rng() % 5 == 0) ? ", " : " ";
            // About one word in nine is an extra. Of the rest, four in five come from the six
            // words of the idea's pool when clusters is set; without clusters they all come from
            // the weighted vocabulary.
            if (rng() % 9 == 0)
                s += extras[rng() % std::size(extras)];
            else if (clusters && rng() % 5 != 0)
                s += "pool" + std::to_string(cluster) + "w" + std::to_string(rng() % 6);
            else
                s += words[pick(rng)];
        }
        return s;
    };
    std::vector<Memory> ideas;
    for (size_t i = 0; i < n; ++i) {
        Memory m;
        m.id = "m" + std::to_string(i);
        size_t cluster = clusters ? rng() % clusters : 0;
        m.name = text(1 + rng() % 5, cluster);
        m.description = text(rng() % 7, cluster);
        m.body = text(rng() % 4, cluster);  // never compared
        ideas.push_back(std::move(m));
    }
    return ideas;
}

TEST(SuggestionGroups, SameAsEveryPairOnGeneratedIdeas) {
    struct Shape {
        uint32_t seed;
        size_t n, vocab, clusters;
    };
    // Small vocabularies fill most sets with the same few words, so that nearly
    // every pair shares some (one or a few 64-bit words of shared vocabulary);
    // large ones leave most pairs nothing in common.
    const Shape shapes[] = {{1, 300, 12, 0},     {2, 900, 60, 0},      {3, 1500, 2000, 0}, {4, 400, 200, 40},
                            {5, 1200, 500, 150}, {6, 1500, 3000, 400}, {7, 2000, 100, 300}, {8, 1500, 150, 0},
                            {9, 2500, 300, 0}};
    // Summed over all shapes and taken from the reference, so that the checks at the end speak
    // about the input and not about the library.
    size_t grouped = 0, largest = 0;
    for (const auto& s : shapes) {
        auto ideas = generated_ideas(s.seed, s.n, s.vocab, s.clusters);
        auto want = all_pairs_groups(ideas);
        auto got = consolidation_groups(ideas);
        EXPECT_EQ(got, want) << "seed " << s.seed;
        for (const auto& g : want) {
            grouped += g.size();
            largest = std::max(largest, g.size());
        }
    }
    // The shapes must exercise real grouping, chains included.
    EXPECT_GT(grouped, 500u);
    EXPECT_GT(largest, 10u);
}

TEST(SuggestionWords, Rule) {
    struct Case {
        const char* name;
        const char* description;
        std::vector<const char*> want;
    };
    // Two-character ok is dropped while three-character 007 stays. MÁS and mas both disappear,
    // with or without the accent, and Café comes out in lower case with its accent kept.
    const Case cases[] = {
        {"deploy_script-ok Proyecto USER 2024", "", {"deploy", "script", "2024"}},
        {"The cache", "is for your Project", {"cache"}},
        {"M\xC3\x81S mas Caf\xC3\xA9", "los 007", {"caf\xC3\xA9", "007"}},
        {"alpha", "beta", {"alpha", "beta"}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        Memory m;
        m.name = c.name;
        m.description = c.description;
        // The words of body and topic must not turn up in the result: only name and description
        // are compared.
        m.body = "never read body words";
        m.topic = "topicword";
        WordSet want(c.want.begin(), c.want.end());
        EXPECT_EQ(suggestion_words(m), want) << c.name;
    }
}

class SuggestionsTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        api = *ensure_project(db, "/work/api");
        web = *ensure_project(db, "/work/web");
    }
    // Ideas are read newest first: a lower `order` gives a later update time.
    void add(const std::string& id, const std::string& name, int order, std::optional<int64_t> project = std::nullopt,
             const std::string& scope = "project", const std::string& status = "reviewed") {
        IdeaSeed r;
        r.id = id;
        r.name = name;
        r.description = r.body = "";
        r.project_id = project;
        // An idea without a project is always stored as global, whatever scope was passed.
        r.scope = project ? scope : "global";
        r.status = status;
        char at[32];
        // order must stay within 0 to 59, so that the minute keeps two digits and text order is
        // time order: 0 gives minute 59 and 3 gives minute 56.
        std::snprintf(at, sizeof at, "2025-01-01T00:%02d:00Z", 59 - order);
        r.updated_at = at;
        seed_idea(db, r);
    }
    // Every suggestion as its key, kind, projects and member ids.
    static std::vector<std::tuple<std::string, std::string, Ids, Ids>> summary(const std::vector<Suggestion>& list) {
        std::vector<std::tuple<std::string, std::string, Ids, Ids>> out;
        for (const auto& s : list) {
            Ids members;
            for (const auto& m : s.memories) members.push_back(m.id);
            out.emplace_back(s.key, s.kind, s.projects, members);
        }
        return out;
    }
    std::vector<Suggestion> suggestions() {
        auto r = consolidation_suggestions(db);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_form());
        if (!r.ok()) return {};
        // The same suggestions from the active ideas read already, and their number
        // counted alone.
        auto active = query_memories(db, MemoryFilter{.limit = 5000});
        EXPECT_TRUE(active.ok());
        // The limit of 5000 above has to equal the number of ideas the library reads by itself, or
        // the two results could differ on a larger store.
        auto from_list = consolidation_suggestions(db, active.ok() ? *active : std::vector<Memory>{});
        EXPECT_TRUE(from_list.ok());
        if (from_list.ok()) {
            EXPECT_EQ(summary(*from_list), summary(*r));
        }
        auto count = consolidation_suggestion_count(db);
        EXPECT_TRUE(count.ok());
        if (count.ok()) {
            EXPECT_EQ(*count, r->size());
        }
        return *r;
    }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        for (const auto& s : suggestions()) out.push_back(s.key);
        return out;
    }
    Database db;
    int64_t api = 0, web = 0;
};

TEST_F(SuggestionsTest, NoIdeasStillReadsDismissedKeys) {
    EXPECT_TRUE(suggestions().empty());
    // With no ideas there is nothing to filter, yet the table of dismissed keys must still be
    // read: without it the call has to fail with an error that names it.
    ASSERT_TRUE(db.exec("DROP TABLE dismissed_suggestions").ok());
    auto r = consolidation_suggestions(db);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full_form().find("dismissed_suggestions"), std::string::npos);
}

TEST_F(SuggestionsTest, PairThresholds) {
    struct Case {
        const char* label;
        const char* a;
        const char* b;
        bool match;
    };
    // In the repeats case the first name holds 2 different words, not 4, so it shares 2 of 5. The
    // last case shows that capitals and punctuation do not keep words apart.
    const Case cases[] = {
        {"two of four", "alpha beta", "alpha beta gamma delta", true},
        {"two of five", "alpha beta", "alpha beta gamma delta epsilon", false},
        {"one of two", "deploy cache", "deploy script", false},
        {"repeats count once", "deploy deploy deploy cache", "deploy cache alpha beta gamma", false},
        {"three of six", "alpha beta gamma", "alpha beta gamma delta epsilon zeta", true},
        {"identical", "alpha beta", "Alpha, BETA!", true},
    };
    int k = 0;
    for (const auto& c : cases) {
        std::string a = "a" + std::to_string(k), b = "b" + std::to_string(k);
        ++k;
        // The cases reuse the same words, so ideas left from an earlier one could join the group.
        ASSERT_TRUE(db.exec("DELETE FROM memories").ok());
        add(a, c.a, 0);
        add(b, c.b, 1);
        auto s = suggestions();
        if (!c.match) {
            EXPECT_TRUE(s.empty()) << c.label;
            continue;
        }
        ASSERT_EQ(s.size(), 1u) << c.label;
        EXPECT_EQ(s[0].key, a + "," + b) << c.label;
    }
}

TEST_F(SuggestionsTest, ChainIsOneSuggestionInReadOrder) {
    // mc and ma share gamma and delta, ma and mb share epsilon and zeta, each 2 of 4. mc and mb
    // share nothing and meet only through ma.
    add("mc", "alpha beta gamma delta", 0);
    add("ma", "gamma delta epsilon zeta", 1);
    add("mb", "epsilon zeta theta iota", 2);
    add("mz", "unrelated words only here", 3);
    auto s = suggestions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].key, "ma,mb,mc");
    Ids order;
    for (const auto& m : s[0].memories) order.push_back(m.id);
    EXPECT_EQ(order, (Ids{"mc", "ma", "mb"}));
    EXPECT_EQ(s[0].kind, "merge");
    EXPECT_TRUE(s[0].projects.empty());
}

TEST_F(SuggestionsTest, GroupOrderFollowsTheRoots) {
    // 0 matches 2 and 1 matches 3: roots 2 and 3, so {0, 2} comes first.
    add("p0", "alpha beta", 0);
    add("p1", "gamma delta", 1);
    add("p2", "alpha beta", 2);
    add("p3", "gamma delta", 3);
    EXPECT_EQ(keys(), (Ids{"p0,p2", "p1,p3"}));
    // 0 matches 3 and 1 matches 2: roots 3 and 2, so {1, 2} comes first.
    ASSERT_TRUE(db.exec("DELETE FROM memories").ok());
    add("q0", "alpha beta", 0);
    add("q1", "gamma delta", 1);
    add("q2", "gamma delta", 2);
    add("q3", "alpha beta", 3);
    EXPECT_EQ(keys(), (Ids{"q1,q2", "q0,q3"}));
}

TEST_F(SuggestionsTest, KindAndProjects) {
    struct Case {
        const char* label;
        std::optional<int64_t> pa, pb;
        const char* scope_a;
        const char* scope_b;
        const char* kind;
        Ids projects;
    };
    // promote takes two different projects and at least one idea that is not global; the second
    // and third cases each fail just one of these conditions.
    const Case cases[] = {
        {"two projects", api, web, "project", "global", "promote", {"api", "web"}},
        {"two projects, both global", api, web, "global", "global", "merge", {"api", "web"}},
        {"one project", api, api, "project", "topic", "merge", {"api"}},
        {"no project", std::nullopt, std::nullopt, "global", "global", "merge", {}},
        {"one with a project", api, std::nullopt, "project", "global", "merge", {"api"}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(db.exec("DELETE FROM memories").ok());
        add("m1", "alpha beta", 0, c.pa, c.scope_a);
        add("m2", "alpha beta", 1, c.pb, c.scope_b);
        auto s = suggestions();
        ASSERT_EQ(s.size(), 1u) << c.label;
        EXPECT_EQ(s[0].kind, c.kind) << c.label;
        EXPECT_EQ(s[0].projects, c.projects) << c.label;
    }
}

TEST_F(SuggestionsTest, SameNameInTwoProjectsCountsOnce) {
    // Projects are told apart by name, here the last part of the path, so this second api adds
    // nothing and the kind stays merge although the project ids differ.
    int64_t other = *ensure_project(db, "/elsewhere/api");
    add("m1", "alpha beta", 0, api);
    add("m2", "alpha beta", 1, other);
    auto s = suggestions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].projects, Ids{"api"});
    EXPECT_EQ(s[0].kind, "merge");
}

TEST_F(SuggestionsTest, KeyIsSortedWhileMembersKeepReadOrder) {
    add("m9f8e7d6c", "alpha beta", 0);
    add("m1a2b3c4d", "alpha beta", 1);
    auto s = suggestions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].key, "m1a2b3c4d,m9f8e7d6c");
    EXPECT_EQ(s[0].memories[0].id, "m9f8e7d6c");
    EXPECT_EQ(s[0].memories[0].name, "alpha beta");
}

TEST_F(SuggestionsTest, PinnedIdeasAreReadFirst) {
    add("m1", "alpha beta", 0);
    // m2 is a minute older than m1, so only its pinned status can put it first.
    add("m2", "alpha beta", 1, std::nullopt, "global", "pinned");
    auto s = suggestions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].memories[0].id, "m2");
}

TEST_F(SuggestionsTest, DismissedKeyDropsOnlyThatExactGroup) {
    add("m1", "alpha beta", 0);
    add("m2", "alpha beta", 1);
    ASSERT_TRUE(db.execute("INSERT INTO dismissed_suggestions (key, dismissed_at) VALUES (?1, ?2)", "m1,m2",
                           "2025-01-01T00:00:00Z").ok());
    EXPECT_TRUE(suggestions().empty());
    // The third idea changes the key to m1,m2,m3, which was not dismissed, so the group is offered
    // again with m1 and m2 in it.
    add("m3", "alpha beta", 2);
    EXPECT_EQ(keys(), Ids{"m1,m2,m3"});
    // Keys are compared whole: a key with a blank names another group.
    ASSERT_TRUE(db.exec("DELETE FROM dismissed_suggestions").ok());
    ASSERT_TRUE(db.execute("INSERT INTO dismissed_suggestions (key, dismissed_at) VALUES (?1, ?2)", "m1, m2, m3",
                           "2025-01-01T00:00:00Z").ok());
    EXPECT_EQ(keys(), Ids{"m1,m2,m3"});
}

TEST_F(SuggestionsTest, NewTakePartArchivedAndHiddenNever) {
    add("m1", "alpha beta", 0, std::nullopt, "global", "new");
    add("m2", "alpha beta", 1);
    add("m3", "alpha beta", 2, std::nullopt, "global", "archived");
    add("m4", "alpha beta", 3);
    // m4 keeps the status reviewed; a hidden_status that is not NULL is enough to leave it out.
    ASSERT_TRUE(db.exec("UPDATE memories SET hidden_status = 'reviewed' WHERE id = 'm4'").ok());
    EXPECT_EQ(keys(), Ids{"m1,m2"});
}

TEST_F(SuggestionsTest, GeneratedStoreMatchesEveryPairRule) {
    // More ideas than are read, with many equal update times: the read order,
    // ties and cut included, must be the store's listing order.
    auto ideas = generated_ideas(7, 6000, 1000, 250);
    ASSERT_TRUE(db.exec("BEGIN").ok());
    for (size_t i = 0; i < ideas.size(); ++i) {
        IdeaSeed r;
        r.id = ideas[i].id;
        r.name = ideas[i].name;
        r.description = ideas[i].description;
        r.body = "";
        r.scope = "global";
        // Pinned is tested first, so idea 77 is pinned and not archived.
        r.status = i % 7 == 0 ? "pinned" : i % 11 == 0 ? "archived" : "reviewed";
        r.project_id = i % 3 == 0 ? std::optional<int64_t>(api) : i % 3 == 1 ? std::optional<int64_t>(web) : std::nullopt;
        if (r.project_id) r.scope = "project";
        char at[32];
        // 7919 leaves 39 when divided by 40, so the minutes run 0, 39, 38 and so on down, and each
        // of the 40 values is shared by 150 ideas.
        std::snprintf(at, sizeof at, "2025-01-01T00:%02zu:00Z", (i * 7919) % 40);
        r.updated_at = at;
        seed_idea(db, r);
    }
    // Every 13th idea is set aside by a removal.
    ASSERT_TRUE(db.exec("UPDATE memories SET hidden_status = status WHERE CAST(substr(id, 2) AS INTEGER) % 13 = 0").ok());
    ASSERT_TRUE(db.exec("COMMIT").ok());

    // The store's listing of the active ideas, sorted by SQLite; then the rule on every pair.
    MemoryFilter filter;
    filter.limit = 5000;
    auto read = query_memories(db, filter);
    ASSERT_TRUE(read.ok());
    // 5106 ideas are still active: 6000 less 468 archived and 462 set aside, with 36 counted in
    // both. The limit therefore cuts off 106.
    ASSERT_EQ(read->size(), 5000u);
    auto groups = all_pairs_groups(*read);
    ASSERT_GT(groups.size(), 100u);

    auto s = suggestions();
    ASSERT_EQ(s.size(), groups.size());
    for (size_t g = 0; g < groups.size() && g < s.size(); ++g) {
        Ids want;
        for (size_t x : groups[g]) want.push_back((*read)[x].id);
        Ids got;
        for (const auto& m : s[g].memories) got.push_back(m.id);
        EXPECT_EQ(got, want) << "group " << g;
    }
}

}  // namespace
}  // namespace noverra::test
