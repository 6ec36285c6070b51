// Claude Code stops its MCP servers with SIGINT, then SIGTERM, not by closing
// their input: the server must stop promptly and keep what it acknowledged.
#include <signal.h>

#include <chrono>
#include <regex>

#include "support/child.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

// Starts a server per signal, saves three ideas over its pipe, then signals it while its input is
// still open. Each reply is read before the next request goes out, so the three ids are known to
// be acknowledged when the signal is sent. The store is opened after the process has ended, and
// must hold all three ids and be intact.
class McpSignalsTest : public NoverraTest {};

TEST_F(McpSignalsTest, StopsPromptlyOnEachSignalKeepingAcknowledgedSaves) {
    std::filesystem::create_directories(root / "app/.git");
    const std::regex saved(R"(Saved (m[0-9a-f]{8}) as)");
    for (int sig : {SIGINT, SIGTERM}) {
        RunOptions o;
        o.argv = {NOVERRA_BIN, "mcp"};
        o.env = child_env();
        o.cwd = root / "app";
        Child server(o);
        ASSERT_TRUE(server.write(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
            "\n"));
        ASSERT_TRUE(server.read_line(10000).has_value()) << server.err();
        std::vector<std::string> ids;
        for (int i = 1; i <= 3; ++i) {
            // The signal number is part of the name, so the second round does not repeat the names
            // of the first.
            std::string name = "Signal " + std::to_string(sig) + " idea " + std::to_string(i);
            ASSERT_TRUE(server.write(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                     R"(,"method":"tools/call","params":{"name":"mnem_save","arguments":{"name":")" +
                                     name + R"(","description":"d","body":"b","type":"feedback","scope":"project"}}})"
                                     "\n"));
            auto reply = server.read_line(10000);
            ASSERT_TRUE(reply.has_value()) << server.err();
            std::smatch m;
            ASSERT_TRUE(std::regex_search(*reply, m, saved)) << *reply;
            ids.push_back(m[1]);
        }
        // The server now waits for its next request, with its input still open.
        auto sent = std::chrono::steady_clock::now();
        server.signal(sig);
        // The wait allows 2000 ms so that a slow stop is told apart from a hang; the check below
        // then demands less than 1000 ms.
        auto status = server.wait(2000);
        ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));
        auto db = open_db();
        for (const auto& id : ids)
            EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM memories WHERE id = ?1", id), std::optional<int64_t>(1)) << id;
        // SQLite answers with the single row "ok" when it finds no damage in the file.
        EXPECT_EQ(*db.query_text("PRAGMA integrity_check"), std::optional<std::string>("ok"));
    }
}

}  // namespace
}  // namespace noverra::test
