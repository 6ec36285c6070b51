// A store with a current project for the MCP server and tool tests, and
// helpers to put ideas, chats and links into it directly.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "noverra/mcp.hpp"
#include "noverra/mnem.hpp"
#include "support/fixture.hpp"

namespace noverra::test {

struct IdeaRow {
    std::string id;
    std::string name;
    std::string description = "";
    std::string body = "";
    std::string type = "project";
    std::string scope = "project";
    std::optional<std::string> topic = {};
    std::optional<int64_t> project_id = {};
    std::string status = "reviewed";
    std::string author = "claude";
    std::optional<std::string> origin_session = {};
    std::string updated_at = "2025-01-01T00:00:00Z";
    int64_t use_count = 0;
};

class McpTest : public NoverraTest {
protected:
    void SetUp() override;

    // Runs `noverra mcp` in the project folder with the given input lines;
    // returns the output split into lines.
    std::vector<std::string> serve(const std::vector<std::string>& lines,
                                   const std::map<std::string, std::string>& env = {}, RunResult* raw = nullptr) const;
    // One tools/call in this process against the project folder.
    Result<std::string> call(const std::string& tool, const nlohmann::json& args = nlohmann::json::object());

    // A project folder (with .git) under the test root, registered in the store.
    int64_t add_project(const std::string& name, bool is_private = false);
    void add_idea(const IdeaRow& row);
    void add_chat(const std::string& id, std::optional<int64_t> project_id, const std::string& started_at,
                  const std::map<std::string, std::string>& extra_columns = {});
    void link(int64_t a, int64_t b);
    void share(const std::string& memory_id, int64_t project_id);
    // Rows of `events` as "kind|memory_id|project_id|session_id|detail" (NULL as "-").
    std::vector<std::string> events();
    std::string status_of(const std::string& id);

    std::filesystem::path project_dir;  // the session's folder
    int64_t project_id = 0;             // its project
    Database db;
    McpContext ctx;
};

}  // namespace noverra::test
