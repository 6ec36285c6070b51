// A store seeded row by row for the view commands, called through the dispatcher.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/support/app_fixture.hpp"
#include "support/idea_seed.hpp"

namespace noverra::test {

// Seeds the store with rows written straight into its tables, so a view test can set up an exact
// state before it calls a command. ChatSeed holds the values of one sessions row and gives most of
// them defaults, so a test names just the fields it cares about; ViewsTest writes it through
// chat(). Idea, event and raw SQL helpers write to the same db, and a database error fails the
// running test with its full text.
struct ChatSeed {
    std::string id;
    std::optional<int64_t> project_id = {};
    std::optional<std::string> title = {};
    std::optional<std::string> first_prompt = {};
    std::string started_at = "2025-01-01T00:00:00Z";
    std::optional<std::string> last_active_at = {};
    std::optional<std::string> transcript_path = {};
    std::optional<std::string> hidden_at = {};
    std::optional<std::string> ended_at = {};
    std::optional<int64_t> briefing_tokens = {};
    std::optional<std::string> ideas_asked_at = {};
};

class ViewsTest : public AppFixture {
protected:
    // A failed insert is recorded and 0 is returned, so the test runs on and reports its later
    // mismatches too.
    int64_t project(const std::string& folder) {
        auto id = ensure_project(db, folder);
        EXPECT_TRUE(id.ok()) << id.error().full_form();
        return id.ok() ? *id : 0;
    }
    // The bound values must stay in the order of the column list. Unset optionals are bound as
    // they are. ASSERT leaves only this helper, not the calling test.
    void chat(const ChatSeed& c) {
        Status st = db.execute(
            "INSERT INTO sessions (id, project_id, title, first_prompt, started_at, last_active_at, transcript_path,"
            " hidden_at, ended_at, briefing_tokens, ideas_asked_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
            c.id, c.project_id, c.title, c.first_prompt, c.started_at, c.last_active_at, c.transcript_path, c.hidden_at,
            c.ended_at, c.briefing_tokens, c.ideas_asked_at);
        ASSERT_TRUE(st.ok()) << st.error().full_form();
    }
    void idea(const IdeaSeed& m) { seed_idea(db, m); }
    void exec(const std::string& sql) {
        Status st = db.exec(sql);
        ASSERT_TRUE(st.ok()) << sql << ": " << st.error().full_form();
    }
    void event(const std::string& kind, const EventFields& fields) {
        Status st = log_event(db, kind, fields);
        ASSERT_TRUE(st.ok()) << st.error().full_form();
    }
    // A transcript file of `bytes` bytes under the test's folder.
    std::string transcript(const std::string& name, size_t bytes = 10) {
        auto p = root / "transcripts" / (name + ".jsonl");
        write_file(p, std::string(bytes, 'x'));
        return p.string();
    }
    // The ids of a list of idea records (or of records under `key`).
    static std::vector<std::string> ids(const Json& list, const std::string& key = "id") {
        std::vector<std::string> out;
        for (const auto& r : list) out.push_back(r.at(key).get<std::string>());
        return out;
    }
};

}  // namespace noverra::test
