/*
 * Turns rows of the memories query into Memory values, looks single memories up by id, and stores
 * earlier texts as numbered versions. The list reader and the lookup share one row decoder, so
 * their queries must select the same columns in the same order. The lookup comes in two forms: one
 * reports a missing id as an empty result, the other builds on it and makes that an error.
 */
#include "noverra/db.hpp"

namespace noverra {

// Reads by position, so the numbers 0 to 15 must follow NOVERRA_MEMORY_COLUMNS; a column added in
// the middle shifts those after it. The statement must already stand on a row.
Result<Memory> memory_from_row(const Statement& st) {
    Memory m;
    NV_TRY_ASSIGN(m.id, st.get_text(0));
    NV_TRY_ASSIGN(m.name, st.get_text(1));
    NV_TRY_ASSIGN(m.description, st.get_text(2));
    NV_TRY_ASSIGN(m.body, st.get_text(3));
    NV_TRY_ASSIGN(m.type, st.get_text(4));
    NV_TRY_ASSIGN(m.scope, st.get_text(5));
    NV_TRY_ASSIGN(m.topic, st.get_opt_text(6));
    NV_TRY_ASSIGN(m.project_id, st.get_opt_int(7));
    NV_TRY_ASSIGN(m.project_name, st.get_opt_text(8));
    NV_TRY_ASSIGN(m.status, st.get_text(9));
    NV_TRY_ASSIGN(m.author, st.get_text(10));
    NV_TRY_ASSIGN(m.origin_session, st.get_opt_text(11));
    NV_TRY_ASSIGN(m.source_path, st.get_opt_text(12));
    NV_TRY_ASSIGN(m.created_at, st.get_text(13));
    NV_TRY_ASSIGN(m.updated_at, st.get_text(14));
    NV_TRY_ASSIGN(m.use_count, st.get_int(15));
    return m;
}

Result<std::vector<Memory>> collect_memories(Statement& st) {
    std::vector<Memory> out;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        auto m = memory_from_row(st);
        if (!m) {
            // Resets here as at the normal end, so a row that can't be decoded doesn't leave the
            // statement halfway through its results.
            st.reset();
            return std::move(m).error();
        }
        out.push_back(std::move(m).value());
    }
    st.reset();
    return out;
}

Result<std::optional<Memory>> get_memory(Database& db, std::string_view id) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM " WHERE m.id = ?1"));
    NV_TRY(st.bind(1, id));
    NV_TRY_ASSIGN(bool row, st.step());
    // No match is a success with an empty value; errors are kept for failures of the database or
    // the decoding.
    if (!row) return std::optional<Memory>{};
    NV_TRY_ASSIGN(Memory m, memory_from_row(st));
    return std::optional<Memory>{std::move(m)};
}

Result<Memory> require_memory(Database& db, std::string_view id) {
    NV_TRY_ASSIGN(auto m, get_memory(db, id));
    if (!m) return Error("memory " + std::string(id) + " not found");
    return std::move(*m);
}

// Pass the memory as it was before the change. The number is worked out inside the INSERT: MAX
// over no rows is NULL, which COALESCE turns into 0, so the first version is 1, and after 1 and 2
// comes 3.
Status add_memory_version(Database& db, const Memory& m, std::string_view changed_by) {
    std::string at = now_timestamp();
    return db.execute(
        "INSERT INTO memory_versions (memory_id, version, name, description, body, changed_at, changed_by)\n"
        "VALUES (?1, (SELECT COALESCE(MAX(version), 0) + 1 FROM memory_versions WHERE memory_id = ?1),\n"
        "?2, ?3, ?4, ?5, ?6)",
        m.id, m.name, m.description, m.body, at, changed_by);
}

}  // namespace noverra
