/*
 * Inserts one row into sessions, binding the fields of the ChatRow in the order of the column
 * list.
 */
#include "support/insight_rows.hpp"

#include <gtest/gtest.h>

namespace noverra::test::insight {

void insert_chat(Database& db, const ChatRow& r) {
    auto st = db.execute(
        "INSERT INTO sessions (id, project_id, started_at, title, first_prompt, hidden_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        r.id, r.project_id, r.started_at, r.title, r.first_prompt, r.hidden_at);
    // A failed insert is recorded and the calling test goes on.
    EXPECT_TRUE(st.ok()) << r.id << ": " << (st.ok() ? "" : st.error().full_form());
}

}  // namespace noverra::test::insight
