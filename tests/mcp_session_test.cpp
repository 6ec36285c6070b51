// Whole sessions through the real binary: the tools one after another, and bad
// input between them that must neither stop the server nor lose an idea.

#include <regex>

#include "support/mcp_fixture.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

// Feeds lists of request lines to the server and compares its reply lines, most of them as exact
// text. That works because nlohmann::json sorts object keys, so result_line yields the same text
// as the server whatever order the keys were written in. The first test carries the id from the
// first reply into a second serve call, so both calls must see the same store. The second mixes
// broken lines with wrong arguments, then checks that a known idea is still readable and
// unchanged.
class McpSessionTest : public McpTest {};

// dump() without an indent escapes newlines inside strings, so a request stays on one line
// whatever the arguments hold.
std::string call_line(int id, const std::string& tool, const json& args) {
    return json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}})
        .dump();
}
std::string result_line(int id, const std::string& text, bool error = false) {
    // json::array is spelled out so that content is a list even with its single block.
    json result = {{"content", json::array({{{"text", text}, {"type", "text"}}})}};
    // A success leaves the key out instead of setting it to false, because the whole text is
    // compared.
    if (error) result["isError"] = true;
    return json({{"id", id}, {"jsonrpc", "2.0"}, {"result", result}}).dump();
}

TEST_F(McpSessionTest, SaveSearchGetUpdateForget) {
    add_chat("sess-1", project_id, "2025-01-01T00:00:00Z");
    // The variable names the chat added above, which is why the events below carry sess-1.
    std::map<std::string, std::string> env = {{"CLAUDE_CODE_SESSION_ID", "sess-1"}};
    json save = {{"name", "Release tags"}, {"description", "tag releases as vX.Y.Z"}, {"body", "git tag v1.2.3"},
                 {"type", "project"}, {"scope", "project"}, {"asked", true}};
    auto out = serve({call_line(1, "mnem_save", save)}, env);
    ASSERT_EQ(out.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out[0], m, std::regex("Saved (m[0-9a-f]{8}) as")));
    // The server picks the id, so it is taken from the reply. It must be copied here: the match
    // points into out[0], which the next serve call replaces.
    std::string id = m[1];
    EXPECT_EQ(out[0], result_line(1, "Saved " + id +
                                         " as project:app, accepted because the user asked for it: it reaches "
                                         "briefings and searches now.\n"));

    // The order matters: the same search finds the idea before the update and not after it, and
    // the get comes last to show the archived row.
    out = serve({call_line(2, "mnem_search", {{"query", "release tag"}}),
                 call_line(3, "mnem_update", {{"id", id}, {"description", "tag releases as vX.Y.Z, signed"}}),
                 call_line(4, "mnem_search", {{"query", "release tag"}}),
                 call_line(5, "mnem_forget", {{"id", id}, {"reason", "moved to the wiki"}}),
                 call_line(6, "mnem_get", {{"id", id}})},
                env);
    ASSERT_EQ(out.size(), 5u);
    // The bytes C2 AB and C2 BB are the UTF-8 quotation marks « and », set around the matched word
    // in the body.
    EXPECT_EQ(out[0], result_line(2, "1 result(s):\n- Release tags (" + id +
                                         ") [project, project:app]: tag releases as vX.Y.Z\n  git \xC2\xABtag\xC2\xBB v1.2.3\n"));
    EXPECT_EQ(out[1], result_line(3, "Updated " + id + " (project:app). The previous text was kept as a version."));
    EXPECT_EQ(out[2], result_line(4, "No memories found."));  // back in review, so not searched
    EXPECT_EQ(out[3], result_line(5, "Archived " + id + " (Release tags). The user can restore it from the dashboard."));
    // This reply also prints the created and updated times, so it is searched for its stable parts
    // instead of being compared whole.
    auto row = json::parse(out[4])["result"]["content"][0]["text"].get<std::string>();
    EXPECT_NE(row.find("| status: archived | author: claude |"), std::string::npos) << row;
    // The count of 1 comes from this get itself; the earlier search that found the idea did not
    // add to it.
    EXPECT_NE(row.find("| used 1 times\ntag releases as vX.Y.Z, signed\n\ngit tag v1.2.3"), std::string::npos) << row;

    std::string p = std::to_string(project_id);
    // The fields are event, idea, project, chat and detail, with a dash where there is none. A
    // search records the ids it found, so the one without hits ends in an empty detail, not a
    // dash.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            "created|" + id + "|" + p + "|sess-1|asked by the user",
                            "searched|-|" + p + "|sess-1|" + id,
                            "updated|" + id + "|" + p + "|sess-1|-",
                            "searched|-|" + p + "|sess-1|",
                            "archived|" + id + "|" + p + "|sess-1|moved to the wiki",
                            "used|" + id + "|" + p + "|sess-1|-",
                        }));
}

TEST_F(McpSessionTest, BadInputNeverStopsTheServerNorLosesAnIdea) {
    // The malformed forget requests below name this idea, so one obeyed by mistake would show in
    // its status.
    add_idea({.id = "m0000abcd", .name = "Keep me", .description = "an idea that must survive", .body = "body",
              .project_id = project_id});
    const std::string get = call_line(99, "mnem_get", {{"id", "m0000abcd"}});
    // The batch is the fifth line and gets no reply, so later replies sit one index lower than
    // their lines: the request with id 3 is lines[5] and is answered in out[4].
    std::vector<std::string> lines = {
        "not json at all",
        "{\"id\":1,",
        std::string(300, '[') + std::string(300, ']'),
        "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"mnem_save\",\"arguments\":" + std::string(1000, '[') + "}}",
        R"([{"method":"ping"},{"method":"tools/call","params":{"name":"mnem_forget","arguments":{"id":"m0000abcd"}}}])",
        R"({"id":3,"method":"tools/call","params":{"name":"mnem_forget"}})",
        R"({"id":4,"method":"tools/call","params":"mnem_get"})",
        R"({"id":5,"method":"tools/call","params":{"name":7,"arguments":{"id":"m0000abcd"}}})",
        R"({"id":6,"method":"nope/nope","params":{"name":"mnem_forget","arguments":{"id":"m0000abcd"}}})",
        R"({"id":7,"method":"tools/call","params":{"name":"mnem_delete","arguments":{"id":"m0000abcd"}}})",
        "{\"id\":8,\"method\":\"tools/call\",\"params\":{\"name\":\"mnem_search\",\"arguments\":{\"query\":\"" +
            std::string(2'000'000, 'q') + "\"}}}",
    };
    // Every tool with arguments of every wrong kind.
    const std::vector<std::string> tools = {"mnem_search", "mnem_get", "mnem_save", "mnem_update", "mnem_forget",
                                            "mnem_projects", "mnem_chats_pending", "mnem_chat_read", "mnem_set_topics"};
    // The first object gives its fields the wrong type; the second mostly has the right types with
    // extreme values, such as search operators, a path as chat id and the largest 64-bit page.
    const std::vector<json> bad_args = {
        nullptr, 5, "text", json::array({1, 2}), json::object(),
        {{"id", 5}, {"query", json::array()}, {"limit", "ten"}, {"within", 3}, {"type", false}, {"chat", 1.5},
         {"page", -1}, {"name", nullptr}, {"topics", "a,b"}, {"asked", "true"}, {"project", json::object()}},
        {{"id", " "}, {"query", "\"*^ OR AND NEAR("}, {"limit", 1e300}, {"within", ""}, {"chat", "../../etc"},
         {"page", 18446744073709551615ULL}, {"topics", json::array({json::array(), nullptr, 5})}},
    };
    // 9 tools with 7 argument sets make 63 requests with ids 100 to 162, clear of the ids used
    // above. With the 11 fixed lines and the final get that is 75 lines and 74 replies.
    int id = 100;
    for (const auto& tool : tools)
        for (const auto& args : bad_args) lines.push_back(call_line(id++, tool, args));
    // Sent last, so its answer shows that the server still works after everything before it.
    lines.push_back(get);

    RunResult raw;
    auto out = serve(lines, {}, &raw);
    EXPECT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.err, "");
    // One reply per line, the unparsable ones with id null, except for the batch of notifications.
    ASSERT_EQ(out.size(), lines.size() - 1);
    for (const auto& line : out) {
        json reply = json::parse(line);
        EXPECT_EQ(reply["jsonrpc"], "2.0");
        if (reply.contains("error")) {
            // These are the JSON-RPC codes for a parse error and an unknown method. Bad tool
            // arguments come back as a normal result with a text instead.
            EXPECT_TRUE(reply["error"]["code"] == -32700 || reply["error"]["code"] == -32601) << line;
        } else {
            EXPECT_TRUE(reply["result"]["content"][0]["text"].is_string()) << line;
        }
    }
    // The 300 balanced brackets are valid JSON, so it is the depth alone that is refused, at the
    // 129th bracket.
    EXPECT_EQ(out[2], R"({"error":{"code":-32700,"message":"recursion limit exceeded at line 1 column 129"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(out[4], result_line(3, "Error: missing required argument: id", true));
    // Params that are a string, like a tool name that is a number, read as an empty tool name,
    // hence nothing after the colon.
    EXPECT_EQ(out[5], result_line(4, "Error: unknown tool: ", true));
    EXPECT_EQ(out[6], result_line(5, "Error: unknown tool: ", true));
    EXPECT_EQ(out[7], R"({"error":{"code":-32601,"message":"Method not found: nope/nope"},"id":6,"jsonrpc":"2.0"})");
    EXPECT_EQ(out[8], result_line(7, "Error: unknown tool: mnem_delete", true));
    EXPECT_EQ(json::parse(out.back())["result"]["content"][0]["text"].get<std::string>().rfind("# Keep me\n", 0), 0u);
    EXPECT_EQ(status_of("m0000abcd"), "reviewed");
    // Still one row, so no mnem_save with wrong arguments stored anything.
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM memories"), 1);
}

}  // namespace
}  // namespace noverra::test
