// The idea commands' fixture: the app on a fresh store with two public projects,
// ideas and chats seeded straight into the store, and readers of what the
// commands left behind (the idea, its events, the shares).
#pragma once

#include <gmock/gmock.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/support/app_fixture.hpp"
#include "support/idea_seed.hpp"

namespace noverra::test {

// Equality compares all four fields, and an absent optional equals only another absent one, so a
// test can tell NULL from empty text in a column.
struct EventRow {
    std::string kind;
    std::optional<std::string> memory_id;
    std::optional<int64_t> project_id;
    std::optional<std::string> detail;
    bool operator==(const EventRow&) const = default;
};

// GoogleTest finds this function through the namespace of EventRow and uses it in failure
// messages. An absent value prints as null, for example {shared, m00000001, 3, null}.
inline void PrintTo(const EventRow& e, std::ostream* os) {
    *os << "{" << e.kind << ", " << e.memory_id.value_or("null") << ", "
        << (e.project_id ? std::to_string(*e.project_id) : "null") << ", " << e.detail.value_or("null") << "}";
}

class IdeasTest : public AppFixture {
protected:
    // The base class has to run first, because both ensure_project calls need its open db.
    void SetUp() override {
        AppFixture::SetUp();
        app_project = *ensure_project(db, "/work/app");
        api = *ensure_project(db, "/work/api");
    }

    void idea(const IdeaSeed& seed) { seed_idea(db, seed); }
    // A failed ASSERT leaves just this helper; the calling test is marked as failed but keeps
    // running.
    void chat(const std::string& id, std::optional<int64_t> project) {
        ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, started_at) VALUES (?1, ?2, ?3)", id, project,
                               "2025-01-01T00:00:00Z")
                        .ok());
    }
    // ASSERT macros need a void function, so a missing idea is reported with EXPECT and an empty
    // Memory lets the test go on.
    Memory stored(const std::string& id) {
        auto m = get_memory(db, id);
        EXPECT_TRUE(m.ok() && m->has_value()) << id;
        return m.ok() && m->has_value() ? **m : Memory{};
    }
    bool exists(const std::string& id) {
        auto m = get_memory(db, id);
        return m.ok() && m->has_value();
    }
    // A failed step counts as a test failure and also reads as the end of the rows, so loops over
    // it stop.
    static bool next_row(Statement& st) {
        auto row = st.step();
        EXPECT_TRUE(row.ok());
        return row.ok() && *row;
    }
    // Every event, oldest first.
    std::vector<EventRow> events() {
        std::vector<EventRow> out;
        auto st = db.prepare("SELECT kind, memory_id, project_id, detail FROM events ORDER BY id");
        EXPECT_TRUE(st.ok());
        while (st.ok() && next_row(*st))
            out.push_back({*st->get_text(0), *st->get_opt_text(1), *st->get_opt_int(2), *st->get_opt_text(3)});
        return out;
    }
    // A result without a value becomes -1, which no COUNT(*) can equal.
    int64_t count(const std::string& sql) { return db.query_int(sql)->value_or(-1); }
    std::optional<std::string> hidden_status(const std::string& id) {
        auto st = db.prepare("SELECT hidden_status FROM memories WHERE id = ?1");
        // The operands run left to right: the id is bound before the first step, and a failure
        // skips the rest.
        EXPECT_TRUE(st.ok() && st->bind(1, id).ok() && next_row(*st)) << id;
        return *st->get_opt_text(0);
    }

    int64_t app_project = 0;  // "app" at /work/app
    int64_t api = 0;          // "api" at /work/api
};

}  // namespace noverra::test
