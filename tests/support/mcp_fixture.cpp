/*
 * Sets up a store with one registered project and offers two ways to reach the server code.
 * Helpers write rows and read them back through db, call runs a tool in this process through ctx,
 * and serve starts the real binary on the same data folder and feeds it lines. SetUp has to run
 * before any of them, as it opens both connections and fills in the project.
 */
#include "support/mcp_fixture.hpp"

namespace noverra::test {

namespace fs = std::filesystem;

void McpTest::SetUp() {
    NoverraTest::SetUp();
    project_dir = root / "work" / "app";
    fs::create_directories(project_dir / ".git");
    db = open_db();
    project_id = *ensure_project(db, project_dir);
    ctx.project_dir = project_dir;
    // A second connection to the same store, so the tool code and the seeding helpers do not share
    // one.
    ctx.db = open_db();
}

// Sends each line with a newline added, so "a" and "b" arrive as "a\nb\n", and waits for the child
// to end before it splits the output.
std::vector<std::string> McpTest::serve(const std::vector<std::string>& lines,
                                        const std::map<std::string, std::string>& env, RunResult* raw) const {
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    auto all_env = env;
    // The child runs in root, not in the project, so this variable is what names the project
    // folder. A value given by the caller wins.
    if (!all_env.count("CLAUDE_PROJECT_DIR")) all_env["CLAUDE_PROJECT_DIR"] = project_dir.string();
    RunResult r = noverra({"mcp"}, input, root, all_env);
    // A caller that asks for the raw result checks status and error output itself; otherwise both
    // must show a clean run.
    if (raw) *raw = r;
    else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    std::vector<std::string> out;
    size_t start = 0;
    // "a\nb\n" gives "a" and "b", with no empty entry after the last newline. For "a\nb" the test
    // fails, but "b" is still returned.
    while (start < r.out.size()) {
        size_t nl = r.out.find('\n', start);
        if (nl == std::string::npos) {
            ADD_FAILURE() << "output without a final newline";
            nl = r.out.size();
        }
        out.push_back(r.out.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

Result<std::string> McpTest::call(const std::string& tool, const nlohmann::json& args) {
    return mcp_call_tool(ctx, tool, args);
}

int64_t McpTest::add_project(const std::string& name, bool is_private) {
    fs::path dir = root / "work" / name;
    fs::create_directories(dir / ".git");
    int64_t id = *ensure_project(db, dir);
    if (is_private) {
        EXPECT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = ?1", id).ok());
    }
    return id;
}

// Parameter ?12 is used twice, so created_at and updated_at both get r.updated_at; that is why 14
// columns need only 13 values.
void McpTest::add_idea(const IdeaRow& r) {
    auto st = db.execute(
        "INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, status, author, "
        "origin_session, created_at, updated_at, use_count) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?12,?13)",
        r.id, r.name, r.description, r.body, r.type, r.scope, r.topic, r.project_id, r.status, r.author,
        r.origin_session, r.updated_at, r.use_count);
    ASSERT_TRUE(st.ok()) << st.error().full_form();
}

void McpTest::add_chat(const std::string& id, std::optional<int64_t> project, const std::string& started_at,
                       const std::map<std::string, std::string>& extra) {
    auto st = db.execute("INSERT INTO sessions (id, project_id, started_at) VALUES (?1, ?2, ?3)", id, project,
                         started_at);
    ASSERT_TRUE(st.ok()) << st.error().full_form();
    // Column names come from the tests themselves, never from input.
    for (const auto& [column, value] : extra) {
        // SQL cannot bind a column name, so it is joined into the text; the value and the id are
        // bound.
        auto up = db.execute("UPDATE sessions SET " + column + " = ?1 WHERE id = ?2", value, id);
        ASSERT_TRUE(up.ok()) << up.error().full_form();
    }
}

// The smaller id is stored in a whichever way round the call is made: link(7, 3) stores a = 3, b =
// 7.
void McpTest::link(int64_t a, int64_t b) {
    ASSERT_TRUE(db.execute("INSERT INTO project_links (a, b, created_at) VALUES (?1, ?2, '2025-01-01T00:00:00Z')",
                           std::min(a, b), std::max(a, b))
                    .ok());
}

void McpTest::share(const std::string& memory_id, int64_t project) {
    ASSERT_TRUE(db.execute("INSERT INTO memory_shares (memory_id, project_id, created_at) VALUES (?1, ?2, "
                           "'2025-01-01T00:00:00Z')",
                           memory_id, project)
                    .ok());
}

std::vector<std::string> McpTest::events() {
    std::vector<std::string> out;
    // In SQL, joining NULL with || makes the whole text NULL, so each column wrapped in COALESCE
    // falls back to "-". An event with only a kind and project 4 reads "kind|-|4|-|-".
    auto st = db.prepare(
        "SELECT kind || '|' || COALESCE(memory_id, '-') || '|' || COALESCE(project_id, '-') || '|' || "
        "COALESCE(session_id, '-') || '|' || COALESCE(detail, '-') FROM events ORDER BY id");
    EXPECT_TRUE(st.ok());
    while (*st->step()) out.push_back(*st->get_text(0));
    return out;
}

std::string McpTest::status_of(const std::string& id) {
    return db.query_text("SELECT status FROM memories WHERE id = ?1", id)->value_or("<none>");
}

}  // namespace noverra::test
