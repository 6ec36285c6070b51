#include "support/insight_rows.hpp"

#include <gtest/gtest.h>

namespace noverra::test::insight {

void insert_idea(Database& db, const IdeaRow& r) {
    auto st = db.execute(
        "INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, status, author,\n"
        "origin_session, created_at, updated_at, hidden_status)\n"
        "VALUES (?1, ?2, ?3, ?4, 'user', ?5, ?6, ?7, ?8, 'user', ?9, ?10, ?10, ?11)",
        r.id, r.name, r.description, r.body, r.scope, r.topic, r.project_id, r.status, r.origin_session, r.updated_at,
        r.hidden_status);
    EXPECT_TRUE(st.ok()) << r.id << ": " << (st.ok() ? "" : st.error().full_form());
}

void insert_chat(Database& db, const ChatRow& r) {
    auto st = db.execute(
        "INSERT INTO sessions (id, project_id, started_at, title, first_prompt, hidden_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        r.id, r.project_id, r.started_at, r.title, r.first_prompt, r.hidden_at);
    EXPECT_TRUE(st.ok()) << r.id << ": " << (st.ok() ? "" : st.error().full_form());
}

}  // namespace noverra::test::insight
