/*
 * Runs the SELECT statements behind the removal previews and the list of removed projects and
 * chats, and gathers single settings keys into one record. List queries share one loop that hands
 * each row to a reader function, and the reader picks columns by position, so a SELECT and its
 * reader must change together. A failed prepare, bind, step or column read ends the call through
 * NV_TRY and goes back to the caller as the error. The to_json overloads then turn the finished
 * records into the objects the page receives.
 */
#include "commands/maintenance_records.hpp"

#include "commands/views_records.hpp"
#include "noverra/briefing.hpp"
#include "noverra/chats.hpp"
#include "noverra/db.hpp"

namespace noverra::app {

Result<int64_t> count_memories_by(Database& db, std::string_view column, const CountValue& value,
                                  std::string_view condition) {
    std::string sql = "SELECT COUNT(*) FROM memories WHERE ";
    // The condition follows AND without parentheses, so one with an OR at its top level would
    // escape the column test: "a = ?1 AND b OR c" also counts rows of other chats where c holds.
    sql.append(column).append(" = ?1 AND ").append(condition);
    NV_TRY_ASSIGN(Statement st, db.prepare(sql));
    // CountValue holds either a project id or a chat id, so once the int64_t test fails the string
    // is what remains. Each is bound in its own type.
    if (const auto* id = std::get_if<int64_t>(&value))
        NV_TRY(st.bind(1, *id));
    else
        NV_TRY(st.bind(1, std::get<std::string>(value)));
    NV_TRY_ASSIGN(bool row, st.step());
    // COUNT(*) gives one row even when nothing matches, so a count of zero arrives as a row
    // holding 0 and a missing row is an error.
    if (!row) return no_rows_error();
    return st.get_int(0);
}

namespace {

// Runs the statement and reads each row with `read`; the first unreadable row fails the list.
template <class Row>
Result<std::vector<Row>> read_rows(Database& db, std::string_view sql, Result<Row> (*read)(const Statement&)) {
    NV_TRY_ASSIGN(Statement st, db.prepare(sql));
    std::vector<Row> out;
    // Ends when the statement has no further row; a query that matches nothing gives an empty
    // vector, not an error.
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) return out;
        NV_TRY_ASSIGN(Row r, read(st));
        out.push_back(std::move(r));
    }
}

// Columns: id, name, root, hidden_at, chats, ideas.
Result<RemovedProject> removed_project_row(const Statement& st) {
    RemovedProject p;
    NV_TRY_ASSIGN(p.id, st.get_int(0));
    NV_TRY_ASSIGN(p.name, st.get_text(1));
    NV_TRY_ASSIGN(p.root, st.get_text(2));
    NV_TRY_ASSIGN(p.removed_at, st.get_text(3));
    NV_TRY_ASSIGN(p.chats, st.get_int(4));
    NV_TRY_ASSIGN(p.ideas, st.get_int(5));
    return p;
}

// Columns: id, title, first_prompt, project_id, project name, hidden_at, ideas.
Result<RemovedChat> removed_chat_row(const Statement& st) {
    RemovedChat c;
    NV_TRY_ASSIGN(c.id, st.get_text(0));
    NV_TRY_ASSIGN(std::optional<std::string> title, st.get_opt_text(1));
    NV_TRY_ASSIGN(std::optional<std::string> first_prompt, st.get_opt_text(2));
    NV_TRY_ASSIGN(c.project_id, st.get_opt_int(3));
    NV_TRY_ASSIGN(c.project_name, st.get_opt_text(4));
    NV_TRY_ASSIGN(c.removed_at, st.get_text(5));
    NV_TRY_ASSIGN(c.ideas, st.get_int(6));
    // Worked out last, since chat_title needs the id as well as the two optional texts read above.
    c.title = chat_title(title, first_prompt, c.id);
    return c;
}

}  // namespace

Result<std::vector<RemovedProject>> removed_projects(Database& db) {
    // NOT IN yields NULL for a null origin_session, so ideas without a chat need the IS NULL test
    // to be counted. With five hidden ideas, one without a chat, two from a removed chat and two
    // from a chat still shown, the count is 3.
    return read_rows<RemovedProject>(
        db,
        "SELECT p.id, p.name, p.root, p.hidden_at,\n"
        "  (SELECT COUNT(*) FROM sessions s WHERE s.project_id = p.id AND s.hidden_at IS NULL),\n"
        "  (SELECT COUNT(*) FROM memories m WHERE m.project_id = p.id AND m.hidden_status IS NOT NULL\n"
        "     AND (m.origin_session IS NULL\n"
        "          OR m.origin_session NOT IN (SELECT id FROM sessions WHERE hidden_at IS NOT NULL)))\n"
        "FROM projects p WHERE p.hidden_at IS NOT NULL ORDER BY p.hidden_at DESC",
        removed_project_row);
}

Result<std::vector<RemovedChat>> removed_chats(Database& db) {
    // The LEFT JOIN keeps chats without a project: their joined columns are NULL, so they pass the
    // p.hidden_at test and come back with no project name.
    return read_rows<RemovedChat>(
        db,
        "SELECT s.id, s.title, s.first_prompt, s.project_id, p.name, s.hidden_at,\n"
        "  (SELECT COUNT(*) FROM memories m WHERE m.origin_session = s.id AND m.hidden_status IS NOT NULL)\n"
        "FROM sessions s LEFT JOIN projects p ON p.id = s.project_id\n"
        "WHERE s.hidden_at IS NOT NULL AND p.hidden_at IS NULL ORDER BY s.hidden_at DESC",
        removed_chat_row);
}

Json to_json(const RemovedProject& p) {
    Json j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["root"] = p.root;
    j["removed_at"] = p.removed_at;
    j["chats"] = p.chats;
    j["ideas"] = p.ideas;
    return j;
}

Json to_json(const RemovedChat& c) {
    Json j;
    j["id"] = c.id;
    j["title"] = c.title;
    j["project_id"] = c.project_id ? Json(*c.project_id) : Json(nullptr);
    j["project_name"] = text_or_null(c.project_name);
    j["removed_at"] = c.removed_at;
    j["ideas"] = c.ideas;
    return j;
}

Result<Settings> read_settings(Database& db) {
    Settings s;
    s.briefing_chars = briefing_budget(db);
    NV_TRY_ASSIGN(std::optional<std::string> language, get_setting(db, "language"));
    // A key that was never stored leaves the default "auto".
    if (language) s.language = std::move(*language);
    // A damaged read of the other keys gives their default.
    if (auto v = get_setting(db, "auto_ideas"); v.ok() && *v) s.auto_ideas = **v != "off";
    // The two switches are tested in opposite ways so that unknown text falls back to each
    // default: a stored "yes" gives true for auto_ideas, which only "off" turns off, and false
    // here, where only "on" turns it on.
    if (auto v = get_setting(db, "catch_up_ideas"); v.ok() && *v) s.catch_up_ideas = **v == "on";
    // An empty stored text counts as no date. The first star opens the Result, the second the
    // optional.
    if (auto v = get_setting(db, "ideas_since"); v.ok() && *v && !(*v)->empty()) s.ideas_since = std::move(**v);
    return s;
}

Json to_json(const Settings& s) {
    Json j;
    j["briefing_chars"] = s.briefing_chars;
    j["language"] = s.language;
    j["auto_ideas"] = s.auto_ideas;
    j["catch_up_ideas"] = s.catch_up_ideas;
    j["ideas_since"] = text_or_null(s.ideas_since);
    return j;
}

}  // namespace noverra::app
