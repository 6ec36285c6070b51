/*
 * Inserts one row into memories, binding the fields of the seed in the order of the column list.
 */
#include "support/idea_seed.hpp"

#include <gtest/gtest.h>

namespace noverra::test {

void seed_idea(Database& db, const IdeaSeed& m) {
    Status st = db.execute(
        "INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, status, author, "
        "origin_session, created_at, updated_at, use_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12, ?13, ?14)",
        m.id, m.name, m.description, m.body, m.type, m.scope, m.topic, m.project_id, m.status, m.author,
        m.origin_session, m.created_at, m.updated_at, m.use_count);
    // ASSERT_TRUE leaves only this function: the failure is recorded, but the calling test goes
    // on.
    ASSERT_TRUE(st.ok()) << "seed_idea " << m.id << ": " << st.error().full_form();
}

}  // namespace noverra::test
