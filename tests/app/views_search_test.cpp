// The search of the Ideas screen, held against the plain composition it answers
// with: the full-text matches of the idea list (40 at most), then the ranking of
// the active ideas by shared words. However the command reads the store, its
// answer must be that composition's, byte for byte.
#include <functional>

#include "app/views_fixture.hpp"
#include "commands/answer_text.hpp"
#include "commands/records.hpp"
#include "commands/views_records.hpp"
#include "commands/views_search.hpp"
#include "noverra/themes.hpp"

namespace noverra::test {
namespace {

class ViewsSearchTest : public ViewsTest {
protected:
    // The answer the search gives, built from the idea list and the ranking.
    std::string composed(const std::string& query) {
        auto matches = query_memories(db, MemoryFilter{.query = query, .limit = 40});
        EXPECT_TRUE(matches.ok()) << matches.error().full_form();
        std::vector<RelatedIdea> related;
        if (!matches->empty()) {
            auto active = query_memories(db, MemoryFilter{.limit = 5000});
            EXPECT_TRUE(active.ok()) << active.error().full_form();
            related = rank_search(*active, *matches);
        }
        Json j = app::object_with_room(2);
        j["matches"] = app::idea_records(*matches);
        j["related"] = app::related_idea_records(related);
        return app::answer_text(j);
    }

    void expect_composed(const std::vector<std::string>& queries) {
        for (const auto& q : queries) {
            Answer a = call("search_ideas", {{"query", q}});
            ASSERT_TRUE(a.ok) << q << ": " << a.text;
            EXPECT_EQ(a.text, composed(q)) << "query: " << q;
        }
    }

    // A mixed store: words shared by many ideas and by few, accented, Greek and
    // Japanese words, copies of one text (equal scores and equal full-text ranks),
    // ideas of only stop words, pinned, proposed, archived and hidden ideas, ideas
    // of projects and topics, and equal change times.
    void seed_mixed_store() {
        int64_t app_id = project("/work/app");
        int64_t api_id = project("/work/api");
        const std::vector<std::string> pool = {
            "cache",  "retry",   "Redis",  "Kafka",  "worker", "deploy", "config", "schema", "token",  "naïve",
            "NAÏVE",  "Straße",  "ΣΟΦΟΣ",  "東京",   "café",   "queue",  "backoff", "index", "vacuum", "lint",
            "Postgres", "eviction", "policy", "volatile", "expiry", "grind", "ratio", "2024", "x2", "the"};
        const std::vector<std::string> statuses = {"reviewed", "new", "pinned", "reviewed", "archived", "reviewed"};
        uint32_t seed = 12345;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return (seed >> 16) & 0x7fff;
        };
        auto words = [&](size_t n) {
            std::string s;
            for (size_t k = 0; k < n; ++k) {
                if (k) s += next() % 7 == 0 ? ". " : " ";
                s += pool[next() % pool.size()];
            }
            return s;
        };
        exec("BEGIN");
        for (int i = 0; i < 240; ++i) {
            IdeaSeed m{.id = id_of(i), .name = words(2), .description = words(4), .body = words(12)};
            m.status = statuses[static_cast<size_t>(i) % statuses.size()];
            if (i % 5 == 0) m.project_id = app_id;
            if (i % 7 == 0) m.project_id = api_id;
            if (i % 11 == 0) m.topic = "Straße";
            if (i % 13 == 0) m.origin_session = "chat-" + std::to_string(i % 4);
            // Four ideas share each change time: the listing keeps their table order.
            char at[32];
            std::snprintf(at, sizeof at, "2025-02-01T00:%02d:00Z", i / 4 % 60);
            m.updated_at = at;
            m.created_at = at;
            idea(m);
        }
        // Copies of one text: the same score and the same full-text rank.
        for (int i = 240; i < 252; ++i)
            idea({.id = id_of(i), .name = "Redis retry backoff", .description = "cache worker queue",
                  .body = "Kafka retry policy for the worker", .updated_at = "2025-02-01T00:30:00Z"});
        // Only stop words, short words and digits: an empty word set.
        idea({.id = id_of(252), .name = "the and for", .description = "x2 2024", .body = "cache"});
        idea({.id = id_of(253), .name = "why how", .description = "", .body = ""});
        exec("COMMIT");
        exec("UPDATE memories SET hidden_status = status WHERE seq % 17 = 3");
    }

    static std::string id_of(int i) {
        char id[16];
        std::snprintf(id, sizeof id, "m%08x", i);
        return id;
    }
};

TEST_F(ViewsSearchTest, AnswerIsTheFullTextMatchesAndTheRankingOfTheActiveIdeas) {
    seed_mixed_store();
    expect_composed({"cache", "cache retry", "Redis", "kafka worker", "naïve", "NAÏVE", "straße", "σοφος", "東京",
                     "café latte", "x2", "2024", "the", "a", "!!", "", "zzzz", "retry-backoff: policy?",
                     "cache retry redis kafka worker deploy config schema token queue backoff index vacuum lint"});
}

// Related ideas, held the same way against the ranking of the full records:
// every idea of the mixed store, active or not, an unknown id and ids that
// differ from a stored one only in case or by a trailing space.
TEST_F(ViewsSearchTest, RelatedIdeasAreTheRankingOfTheActiveIdeasAroundTheOne) {
    seed_mixed_store();
    auto active = query_memories(db, MemoryFilter{.limit = 5000});
    ASSERT_TRUE(active.ok()) << active.error().full_form();
    std::vector<std::string> asked = {"m99999999", "M00000001", "m00000001 ", ""};
    for (int i = 0; i < 254; ++i) asked.push_back(id_of(i));
    size_t with_related = 0;
    for (const auto& id : asked) {
        auto at = std::find_if(active->begin(), active->end(), [&](const Memory& m) { return m.id == id; });
        std::vector<RelatedIdea> related;
        if (at != active->end()) related = related_ideas_of(*active, static_cast<size_t>(at - active->begin()));
        with_related += !related.empty();
        Answer a = call("related_ideas", {{"id", id}});
        ASSERT_TRUE(a.ok) << id << ": " << a.text;
        EXPECT_EQ(a.text, app::answer_text(app::related_idea_records(related))) << "id: " << id;
    }
    EXPECT_GT(with_related, 100u);
}

TEST_F(ViewsSearchTest, AWordOnlyArchivedOrHiddenIdeasHoldMatchesNothing) {
    idea({.id = "m00000001", .name = "Vacuum schedule", .status = "archived"});
    idea({.id = "m00000002", .name = "Vacuum analyze", .status = "reviewed"});
    idea({.id = "m00000003", .name = "Lint before commit"});
    exec("UPDATE memories SET hidden_status = 'reviewed' WHERE id = 'm00000002'");
    Answer a = call("search_ideas", {{"query", "vacuum"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"({"matches":[],"related":[]})");
    expect_composed({"vacuum", "lint"});
}

// Ranking reads the 5,000 ideas listed first; a match changed longer ago still
// comes back as a match, but adds no words to the ranking.
TEST_F(ViewsSearchTest, AMatchBeyondTheFirst5000ActiveIdeasIsListedButAddsNoWords) {
    exec("BEGIN");
    for (int i = 0; i < 5010; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2025-03-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
        std::string name = i % 50 == 0 ? "zebra crossing lights" : "crossing lights " + std::to_string(i % 97);
        std::string body = i % 10 == 5 ? "okapi giraffe" : "pedestrian phase";
        if (i == 0) name = "zebra zebra zebra", body = "okapi giraffe";
        idea({.id = id_of(i), .name = name, .description = "signal timing", .body = body, .updated_at = at});
    }
    exec("COMMIT");
    // The oldest ideas (0 to 9) fall beyond the 5,000 the ranking reads; idea 0 holds "zebra".
    Json got = call_ok("search_ideas", {{"query", "zebra"}});
    ASSERT_EQ(got["matches"].size(), 40u);
    EXPECT_EQ(got["matches"][0]["id"], id_of(0));
    for (const auto& r : got["related"]) EXPECT_EQ(r["shared"].dump().find("okapi"), std::string::npos) << r.dump();
    expect_composed({"zebra", "crossing", "pedestrian zebra"});
    // Nor has such an idea related ideas of its own, while one listed has.
    EXPECT_EQ(call("related_ideas", {{"id", id_of(0)}}).text, "[]");
    EXPECT_FALSE(call_ok("related_ideas", {{"id", id_of(50)}}).empty());
}

// The active ideas read in parts: each listed idea's place finds its texts,
// whatever the size of the parts and the limit; and the parts cut on the
// reader's threads rank as the whole list cut at once.
TEST_F(ViewsSearchTest, TheIdeasReadInPartsAreTheIdeasListed) {
    seed_mixed_store();
    auto same = [](const IdeaText& a, const IdeaText& b) {
        return a.name == b.name && a.description == b.description && a.body == b.body && a.topic == b.topic;
    };
    auto passing = db.query_int("SELECT count(*) FROM memories WHERE hidden_status IS NULL AND status != 'archived'");
    ASSERT_TRUE(passing.ok() && passing->has_value());
    for (uint64_t limit : {uint64_t{5000}, uint64_t{100}}) {
        auto expected = listed_idea_texts(db, limit);
        ASSERT_TRUE(expected.ok()) << expected.error().full_form();
        for (size_t part_bytes : {size_t{1}, size_t{300}, size_t{5000}, SIZE_MAX}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", parts of " + std::to_string(part_bytes));
            std::vector<IdeaTextPart> parts;
            auto got = listed_idea_parts(db, limit, part_bytes, [&](IdeaTextPart p) { parts.push_back(std::move(p)); });
            ASSERT_TRUE(got.ok()) << got.error().full_form();
            EXPECT_EQ(got->seqs, expected->seqs);
            ASSERT_EQ(got->places.size(), expected->texts.size());
            for (size_t k = 0; k < got->places.size(); ++k) {
                const PartPlace at = got->places[k];
                ASSERT_LT(at.part, parts.size());
                ASSERT_LT(at.at, parts[at.part].texts.size());
                EXPECT_TRUE(same(parts[at.part].texts[at.at], expected->texts[k])) << "listed " << k;
            }
            size_t rows = 0;
            for (const auto& p : parts) rows += p.texts.size();
            EXPECT_EQ(rows, static_cast<size_t>(**passing)) << "every row that passes, also beyond the limit";
            if (part_bytes == SIZE_MAX) {
                EXPECT_EQ(parts.size(), 1u);
            }
            if (part_bytes == 1) {
                EXPECT_EQ(parts.size(), rows);
            }
        }
    }

    // Read and cut in parts of any size, the words rank as those cut at once.
    auto expected = listed_idea_texts(db, 5000);
    ASSERT_TRUE(expected.ok()) << expected.error().full_form();
    std::lock_guard<std::mutex> held(app->mnem.lock);
    Database* reader = app::search_reader(app->mnem);
    ASSERT_NE(reader, nullptr);
    const std::vector<std::vector<size_t>> match_lists = {{0}, {3, 1, 4, 15, 9, 2, 6, 5, 35}, {NOT_LISTED, 5}, {}};
    for (size_t part_bytes : {size_t{1}, size_t{64}, size_t{4096}}) {
        SCOPED_TRACE("parts of " + std::to_string(part_bytes));
        app::ListedAhead parted(*reader, part_bytes);
        ASSERT_TRUE(parted.start());
        std::optional<app::ListedWords> got = parted.finish();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->seqs, expected->seqs);
        for (const auto& matches : match_lists) {
            auto ahead_ranked = rank_search_words(got->words, matches);
            auto read_ranked = rank_search_texts(expected->texts, matches);
            ASSERT_EQ(ahead_ranked.size(), read_ranked.size());
            for (size_t k = 0; k < read_ranked.size(); ++k) {
                EXPECT_EQ(ahead_ranked[k].place, read_ranked[k].place);
                EXPECT_EQ(ahead_ranked[k].score, read_ranked[k].score);
                EXPECT_EQ(ahead_ranked[k].shared, read_ranked[k].shared);
            }
        }
    }
    EXPECT_FALSE(rank_search_texts(expected->texts, {0}).empty()) << "the store ranks something";
}

// The search reads the active ideas on a second connection while the full-text
// query runs on the shared one. Those ideas count only when no commit came
// between the two connections' snapshots; a reader that was stopped, or whose
// read did not count, is ready for the next search.
TEST_F(ViewsSearchTest, TheIdeasReadAheadCountOnlyWhenNoCommitCameBetweenTheSnapshots) {
    for (int i = 0; i < 6; ++i)
        idea({.id = id_of(i), .name = "cache retry " + std::to_string(i), .body = "backoff policy",
              .updated_at = "2025-04-0" + std::to_string(i + 1) + "T00:00:00Z"});
    std::lock_guard<std::mutex> held(app->mnem.lock);
    Database* reader = app::search_reader(app->mnem);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(app::search_reader(app->mnem), reader) << "opened once, then kept";

    int added = 100;
    struct Case {
        const char* what;
        std::function<void()> between;  // after the reader's snapshot, before the check
        bool counts;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, true},
        {"a new idea", [&] { idea({.id = id_of(added++), .name = "cache retry new"}); }, false},
        {"a change of an idea", [&] { exec("UPDATE memories SET status = 'archived' WHERE id = 'm00000002'"); },
         false},
        {"a commit outside the ideas", [&] { exec("INSERT INTO sync_dirty VALUES ('memory', 'x', 1)"); }, false},
        {"a write not yet committed", [&] { exec("BEGIN IMMEDIATE"); exec("DELETE FROM memories"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto expected = listed_idea_texts(db, 5000);
        ASSERT_TRUE(expected.ok()) << expected.error().full_form();
        app::ListedAhead ahead(*reader);
        ASSERT_TRUE(ahead.start());
        c.between();
        std::optional<app::ListedWords> got = ahead.finish();
        if (db.in_transaction()) exec("ROLLBACK");
        ASSERT_EQ(got.has_value(), c.counts);
        if (got) {
            EXPECT_EQ(got->seqs, expected->seqs);
            // The words cut ahead rank as the texts read on the test's connection do.
            const std::vector<size_t> first{0};
            auto ahead_ranked = rank_search_words(got->words, first);
            auto read_ranked = rank_search_texts(expected->texts, first);
            ASSERT_EQ(ahead_ranked.size(), read_ranked.size());
            EXPECT_FALSE(read_ranked.empty());
            for (size_t k = 0; k < read_ranked.size(); ++k) {
                EXPECT_EQ(ahead_ranked[k].place, read_ranked[k].place);
                EXPECT_EQ(ahead_ranked[k].score, read_ranked[k].score);
                EXPECT_EQ(ahead_ranked[k].shared, read_ranked[k].shared);
            }
        }
    }

    app::ListedAhead stopped(*reader);
    ASSERT_TRUE(stopped.start());
    stopped.stop();
    EXPECT_FALSE(stopped.finish().has_value());
    EXPECT_FALSE(reader->in_transaction());
    app::ListedAhead again(*reader);
    ASSERT_TRUE(again.start());
    EXPECT_TRUE(again.finish().has_value());
}

}  // namespace
}  // namespace noverra::test
