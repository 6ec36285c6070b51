// The MCP server as Claude Code sees it: JSON-RPC lines into the real binary,
// exact reply lines out.

#include <nlohmann/json.hpp>

#include "support/mcp_fixture.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

// Protocol behaviour is tested through the running server, while the instructions, the tool table
// and the argument readers are also called directly.
class McpServerTest : public McpTest {};

// Replies are compared as exact text. This works because the JSON library sorts object keys, so
// "error" precedes "id" and "id" precedes "jsonrpc", and the keys inside an echoed id are sorted
// too.
TEST_F(McpServerTest, RepliesLineByLine) {
    struct Case {
        std::string input;
        std::vector<std::string> replies;
    };
    // An object without an id is a notification and gets no reply, while an id of null counts as
    // present. In a batch, entries that are not objects are skipped, and if nothing is left to
    // answer there is no reply at all, not even an empty array. A missing or non-string method is
    // treated as an empty name. Text that does not parse is answered with a null id: in the line
    // ending in " x", the valid object fills 24 columns and the stray letter is column 26. An
    // unknown tool is a normal result marked isError, not a protocol error.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t ", {}},
        {"\xE2\x80\x83", {}},  // an em space is white space too
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
        {"{\"id\":1,\"method\":\"ping\"}\r", {R"({"id":1,"jsonrpc":"2.0","result":{}})"}},
        {R"({"id":null,"method":"ping"})", {R"({"id":null,"jsonrpc":"2.0","result":{}})"}},
        {R"({"id":"a\u00e9","method":"ping"})", {"{\"id\":\"a\xC3\xA9\",\"jsonrpc\":\"2.0\",\"result\":{}}"}},
        {R"({"id":{"z":[1,2.5,true],"a":"x"},"method":"ping"})",
         {R"({"id":{"a":"x","z":[1,2.5,true]},"jsonrpc":"2.0","result":{}})"}},
        {R"({"method":"ping"})", {}},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
        {R"({"id":7})", {R"({"error":{"code":-32601,"message":"Method not found: "},"id":7,"jsonrpc":"2.0"})"}},
        {R"({"id":7,"method":5})", {R"({"error":{"code":-32601,"message":"Method not found: "},"id":7,"jsonrpc":"2.0"})"}},
        {R"({"id":8,"method":"Ping"})",
         {R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":8,"jsonrpc":"2.0"})"}},
        {R"({"id":9,"method":"resources/list"})", {R"({"id":9,"jsonrpc":"2.0","result":{"resources":[]}})"}},
        {R"({"id":9,"method":"prompts/list","params":[1]})", {R"({"id":9,"jsonrpc":"2.0","result":{"prompts":[]}})"}},
        {"[]", {}},
        {R"([{"method":"ping"},{"method":"tools/list"}])", {}},
        {R"([{"id":1,"method":"ping"}])", {R"([{"id":1,"jsonrpc":"2.0","result":{}}])"}},
        {R"([{"id":1,"method":"ping"},3,[{"id":2,"method":"ping"}],{"method":"ping"},{"id":1,"method":"nope"}])",
         {R"([{"id":1,"jsonrpc":"2.0","result":{}},{"error":{"code":-32601,"message":"Method not found: nope"},"id":1,"jsonrpc":"2.0"}])"}},
        {R"("ping")", {}},
        {"42", {}},
        {"null", {}},
        {"notjson",
         {R"({"error":{"code":-32700,"message":"syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2"},"id":null,"jsonrpc":"2.0"})"}},
        {R"({"id":1,"method":"ping"} x)",
         {R"({"error":{"code":-32700,"message":"syntax error while parsing value - invalid literal; last read: '\"ping\"} x'; expected end of input at line 1 column 26"},"id":null,"jsonrpc":"2.0"})"}},
        {R"({"id":1e999,"method":"ping"})",
         {R"({"error":{"code":-32700,"message":"number overflow parsing '1e999'"},"id":null,"jsonrpc":"2.0"})"}},
        {R"({"id":3,"method":"tools/call"})",
         {R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Error: unknown tool: ","type":"text"}],"isError":true}})"}},
        {R"({"id":3,"method":"tools/call","params":{"name":"mnem_nothing","arguments":5}})",
         {R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Error: unknown tool: mnem_nothing","type":"text"}],"isError":true}})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Each input is served by itself, so a reply can't be credited to another case.
        EXPECT_EQ(serve({c.input}), c.replies);
    }
}

TEST_F(McpServerTest, SameIdTwiceGetsTwoReplies) {
    // Ids are echoed and not tracked, so a repeated one is neither refused nor merged.
    auto out = serve({R"({"id":1,"method":"ping"})", R"({"id":1,"method":"ping"})"});
    EXPECT_EQ(out, std::vector<std::string>(2, R"({"id":1,"jsonrpc":"2.0","result":{}})"));
}

TEST_F(McpServerTest, NotificationNeverRunsTheTool) {
    auto out = serve({R"({"method":"tools/call","params":{"name":"mnem_set_topics","arguments":{"topics":["web"]}}})",
                      R"([{"method":"tools/call","params":{"name":"mnem_set_topics","arguments":{"topics":["ops"]}}}])"});
    EXPECT_TRUE(out.empty());
    // Silence alone would not show that the tool stayed idle, so the stored topics and the event
    // list are checked as well, for the single call and the batched one.
    EXPECT_TRUE(get_project(db, project_id)->topics.empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(McpServerTest, InitializeEchoesKnownVersionsOnly) {
    // The last four rows all end at the fallback version: an unknown date, a number in place of a
    // string, no version, and params that are not an object.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":20241105})", "2025-06-18"},
        {R"({})", "2025-06-18"},
        {R"("2024-11-05")", "2025-06-18"},
    };
    for (const auto& [params, version] : cases) {
        SCOPED_TRACE(params);
        auto out = serve({R"({"id":0,"method":"initialize","params":)" + params + "}"});
        ASSERT_EQ(out.size(), 1u);
        json reply = json::parse(out[0]);
        EXPECT_EQ(reply["result"]["protocolVersion"], version);
        EXPECT_EQ(reply["result"]["serverInfo"], json::parse(R"({"name":"noverra","version":"0.6.10"})"));
        EXPECT_EQ(reply["result"]["capabilities"], json::parse(R"({"tools":{"listChanged":false}})"));
    }
    // Leaving out params altogether is also accepted.
    auto out = serve({R"({"id":0,"method":"initialize"})"});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(json::parse(out[0])["result"]["protocolVersion"], "2025-06-18");
}

// The opening that both variants share. Its last two characters already belong to the next bullet.
const char* const kHead =
    "Noverra is the user's persistent memory, shared across all their projects. You start each session with a "
    "briefing of relevant memories; these tools let you use and grow it. The user reviews everything you save in "
    "the Noverra dashboard.\n\n- Before working on something non-trivial (a bug, an integration, a setup step), "
    "mnem_search: the user may have solved it in another project.\n- ";
const char* const kTailEnd = "- Memories reflect what was true when written: verify names, paths and flags before relying on them.";

TEST_F(McpServerTest, InstructionsFollowTheAutoIdeasSetting) {
    struct Case {
        std::optional<std::string> setting;
        bool on_request;
    };
    // Just the exact text "off" switches to saving on request; other spellings and the empty
    // string act like no setting. The unset case must come first, because later rows write the
    // setting and nothing removes it again.
    for (const auto& c : std::vector<Case>{{std::nullopt, false}, {"off", true}, {"Off", false}, {"no", false}, {"", false}}) {
        SCOPED_TRACE(c.setting.value_or("<unset>"));
        if (c.setting) {
            ASSERT_TRUE(set_setting(db, "auto_ideas", *c.setting).ok());
        }
        std::string text = server_instructions(ctx.db);
        EXPECT_EQ(text.rfind(kHead, 0), 0u);
        // The distance from the last match to the end equals the length of the closing line only
        // if nothing follows it. Without a match, rfind gives npos and the subtraction wraps to
        // size + 1, which fails as well.
        EXPECT_EQ(text.size() - text.rfind(kTailEnd), std::string(kTailEnd).size());
        EXPECT_EQ(text.find("- The user saves ideas only on request: never call mnem_save") != std::string::npos,
                  c.on_request);
        EXPECT_EQ(text.find("- Otherwise, don't save as you go:") != std::string::npos, !c.on_request);
        // Byte sizes of the three pieces (the middle holds "…" and "ú").
        EXPECT_EQ(text.size(), c.on_request ? 379u + 1338u + 904u : 379u + 1471u + 904u);
    }
    // Read afresh on every initialize.
    ASSERT_TRUE(set_setting(db, "auto_ideas", "off").ok());
    auto out = serve({R"({"id":1,"method":"initialize"})"});
    // The setting changes between the two requests, so a text remembered from the first would make
    // the last check fail.
    ASSERT_TRUE(set_setting(db, "auto_ideas", "on").ok());
    out.push_back(serve({R"({"id":2,"method":"initialize"})"}).at(0));
    EXPECT_NE(json::parse(out.at(0))["result"]["instructions"].get<std::string>().find("only on request"), std::string::npos);
    EXPECT_EQ(json::parse(out.at(1))["result"]["instructions"].get<std::string>().find("only on request"), std::string::npos);
}

TEST_F(McpServerTest, ToolListMatchesTheCommittedTable) {
    // The file may end in newlines, which the reply does not contain, so they are stripped before
    // the comparison.
    std::string expected = read_file(std::filesystem::path(NOVERRA_SOURCE_DIR) / "tests/data/mcp_tools_list.json");
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    auto out = serve({R"({"id":2,"method":"tools/list","params":{}})"});
    ASSERT_EQ(out.size(), 1u);
    // The table is compared byte for byte: changing a tool's wording, schema or position means
    // updating the data file too.
    EXPECT_EQ(out[0], R"({"id":2,"jsonrpc":"2.0","result":{"tools":)" + expected + "}}");

    json tools = mcp_tool_definitions();
    ASSERT_EQ(tools.size(), 9u);
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t["name"]);
    // The order is part of the contract here, and the checks below pick tools by index: 5 is
    // mnem_projects, 0 is mnem_search and 2 is mnem_save.
    EXPECT_EQ(names, (std::vector<std::string>{"mnem_search", "mnem_get", "mnem_save", "mnem_update", "mnem_forget",
                                               "mnem_projects", "mnem_chats_pending", "mnem_chat_read",
                                               "mnem_set_topics"}));
    // A tool without arguments still carries an empty properties object, whereas a tool with
    // nothing mandatory leaves out "required" entirely.
    EXPECT_EQ(tools[5]["inputSchema"].dump(), R"({"properties":{},"type":"object"})");
    EXPECT_FALSE(tools[0]["inputSchema"].contains("required"));
    EXPECT_EQ(tools[2]["inputSchema"]["required"].dump(), R"(["name","description","body","type","scope"])");
}

TEST_F(McpServerTest, ToolArgStrTakesOnlyStrings) {
    // An empty string counts as given, and spaces are kept; judging the content is left to the
    // caller.
    EXPECT_EQ(*tool_arg_str(json::parse(R"({"id":""})"), "id"), "");
    EXPECT_EQ(*tool_arg_str(json::parse(R"({"id":" m1 "})"), "id"), " m1 ");
    // A wrong type, a null and arguments that are not an object all read the same as a missing
    // argument.
    for (const char* args : {R"({"id":5})", R"({"id":null})", R"({"id":["m1"]})", R"({})", R"(["id"])", "null", R"("id")"}) {
        SCOPED_TRACE(args);
        auto r = tool_arg_str(json::parse(args), "id");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full_form(), "missing required argument: id");
    }
}

TEST_F(McpServerTest, OptionalCountsAcceptOnlyWholeNonNegativeNumbers) {
    // The parsed type decides, not the value: 2.0 and 1e2 are whole numbers but parse as floating
    // point, so they are refused. The largest unsigned 64-bit value still passes. A refused count
    // looks just like an absent one.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
        {R"({"n":0})", 0},
        {R"({"n":7})", 7},
        {R"({"n":18446744073709551615})", UINT64_MAX},
        {R"({"n":-3})", std::nullopt},
        {R"({"n":2.0})", std::nullopt},
        {R"({"n":1e2})", std::nullopt},
        {R"({"n":"5"})", std::nullopt},
        {R"({"n":true})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([5])", std::nullopt},
    };
    for (const auto& [args, want] : cases) {
        SCOPED_TRACE(args);
        EXPECT_EQ(tool_arg_count(json::parse(args), "n"), want);
    }
    // A flag is set by the JSON value true and nothing else; "true" and 1 both read as false.
    EXPECT_TRUE(tool_arg_flag(json::parse(R"({"f":true})"), "f"));
    EXPECT_FALSE(tool_arg_flag(json::parse(R"({"f":"true"})"), "f"));
    EXPECT_FALSE(tool_arg_flag(json::parse(R"({"f":1})"), "f"));
}

TEST_F(McpServerTest, DeepNestingIsRefusedWithoutCrashing) {
    // The deepest nesting that is accepted, 127 arrays inside one object, and the id must come
    // back whole.
    std::string ok_id = std::string(127, '[') + std::string(127, ']');  // 128 levels with the request object
    auto out = serve({R"({"id":)" + ok_id + R"(,"method":"ping"})"});
    EXPECT_EQ(out, (std::vector<std::string>{R"({"id":)" + ok_id + R"(,"jsonrpc":"2.0","result":{}})"}));

    // A million open brackets would exhaust the stack of a parser that recursed into all of them,
    // so the limit has to act during parsing.
    std::string deep = std::string(1'000'000, '[');
    // The middle line holds its brackets inside a string, after an escaped quote, and they must
    // not count as nesting. Its reply also shows that the server carries on after refusing a line.
    out = serve({R"({"id":)" + deep, R"({"id":"a\"[[[","method":"ping"})",
                 R"({"id":1,"method":"tools/call","params":{"name":"mnem_set_topics","arguments":{"topics":)" +
                     std::string(200, '[') + std::string(200, ']') + "}}}"});
    ASSERT_EQ(out.size(), 3u);
    // The first line spends 6 columns and one level before the brackets, so bracket 128, at column
    // 134, opens level 129. The third line spends 87 columns and three levels, so bracket 126, at
    // column 213, does the same.
    EXPECT_EQ(out[0],
              R"({"error":{"code":-32700,"message":"recursion limit exceeded at line 1 column 134"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(out[1], R"({"id":"a\"[[[","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(out[2],
              R"({"error":{"code":-32700,"message":"recursion limit exceeded at line 1 column 213"},"id":null,"jsonrpc":"2.0"})");
}

TEST_F(McpServerTest, HugeLinesAreRead) {
    std::string big(20'000'000, 'x');
    auto out = serve({R"({"id":1,"method":"ping","params":{"pad":")" + big + R"("}})", std::string(5'000'000, ' '),
                      R"({"id":2,"method":"ping"})", "\"" + big});
    // Four lines give three replies, since the five million spaces count as a blank line.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(out[1], R"({"id":2,"jsonrpc":"2.0","result":{}})");
    // The last line is a string that never closes. Just the start of the message is compared,
    // because it goes on after the semicolon.
    EXPECT_EQ(out[2].rfind(R"({"error":{"code":-32700,"message":"syntax error while parsing value - invalid string: missing closing quote;)", 0), 0u);
}

TEST_F(McpServerTest, InvalidUtf8StopsTheServerWithAnError) {
    RunResult r;
    // The byte C3 must be followed by a continuation byte, and 28 is an ordinary parenthesis.
    // Unlike broken JSON, which gets an error reply, this ends the server: the reply already given
    // stands, and the valid third line is never answered.
    auto out = serve({R"({"id":1,"method":"ping"})", "{\"id\":2,\"method\":\"ping\",\"x\":\"\xC3\x28\"}",
                      R"({"id":3,"method":"ping"})"},
                     {}, &r);
    EXPECT_EQ(out, (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: stream did not contain valid UTF-8\n");
}

TEST_F(McpServerTest, LastLineWithoutNewlineIsAnswered) {
    // The input ends right after the brace. The request is still answered, with a newline after
    // the reply, and the end of input is a normal exit.
    auto r = noverra({"mcp"}, R"({"id":1,"method":"ping"})", root, {{"CLAUDE_PROJECT_DIR", project_dir.string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(McpServerTest, StartTouchesTheProjectOfTheSessionFolder) {
    auto fresh = root / "work" / "fresh";
    // The .git folder makes "fresh" the project root, so starting in its "src" subfolder must
    // record "fresh" and not "src".
    std::filesystem::create_directories(fresh / ".git" );
    std::filesystem::create_directories(fresh / "src");
    // CLAUDE_PROJECT_DIR wins over the working folder.
    auto r = noverra({"mcp"}, "", root, {{"CLAUDE_PROJECT_DIR", (fresh / "src").string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    auto id = db.query_int("SELECT id FROM projects WHERE root = ?1 AND name = 'fresh' AND last_seen_at IS NOT NULL",
                           fresh.string());
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(id->has_value());
    // Without it, the working folder; a folder that cannot be a project still starts the server.
    r = noverra({"mcp"}, R"({"id":1,"method":"ping"})" "\n", fresh / "src");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST_F(McpServerTest, ToolFailureIsAnOrdinaryResult) {
    // The id is a number, which the argument reader reports as missing. The failure travels inside
    // a result, and the next request is served as usual.
    auto out = serve({R"({"id":1,"method":"tools/call","params":{"name":"mnem_get","arguments":{"id":7}}})",
                      R"({"id":2,"method":"ping"})"});
    EXPECT_EQ(out, (std::vector<std::string>{
                       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Error: missing required argument: id","type":"text"}],"isError":true}})",
                       R"({"id":2,"jsonrpc":"2.0","result":{}})"}));
}

TEST_F(McpServerTest, ClientGoneEndsTheServerWithAnError) {
    // The reader closes its end before the first reply is written.
    std::string script = "{ sleep 0.3; echo '{\"id\":1,\"method\":\"ping\"}'; } | \"$0\" mcp 2>\"$1\" | "
                         "{ exec 0<&-; sleep 1; }; echo ${PIPESTATUS[1]}";
    RunOptions o;
    // After -c and the script, bash takes the next arguments as $0 and $1, here the server binary
    // and the file for its error output. Passed this way, the paths need no escaping inside the
    // script.
    o.argv = {"/bin/bash", "-c", script, NOVERRA_BIN, (root / "err.txt").string()};
    o.env = child_env();
    o.env["CLAUDE_PROJECT_DIR"] = project_dir.string();
    auto r = run_process(o);
    // The script prints the exit status of the second command in the pipeline, the server. A
    // process killed by the broken pipe signal would show 141, so a 1 means that the server saw
    // the failed write and ended by itself.
    EXPECT_EQ(r.out, "1\n");
    EXPECT_EQ(read_file(root / "err.txt"), "Error: Broken pipe\n");
}

}  // namespace
}  // namespace noverra::test
