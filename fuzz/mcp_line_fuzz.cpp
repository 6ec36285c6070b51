// One line of the MCP server's input, whatever it holds: the server must answer
// or stay silent, never crash, and keep its store usable.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_support.hpp"
#include "noverra/mcp.hpp"

namespace {

noverra::McpContext& context() {
    static std::unique_ptr<noverra::McpContext> ctx = [] {
        auto dir = noverra::fuzz::scratch_dir();
        setenv("NOVERRA_HOME", (dir / "data").c_str(), 1);
        setenv("HOME", (dir / "home").c_str(), 1);
        setenv("CLAUDE_CONFIG_DIR", (dir / "home/.claude").c_str(), 1);
        auto db = noverra::open_database(dir / "data");
        if (!db) std::abort();
        auto c = std::make_unique<noverra::McpContext>();
        c->project_dir = dir / "project";
        c->db = std::move(db).value();
        return c;
    }();
    return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto reply = noverra::mcp_handle_line(context(), std::string_view(reinterpret_cast<const char*>(data), size));
    (void)reply;
    return 0;
}
