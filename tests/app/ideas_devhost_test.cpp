// The idea commands reached over HTTP through the test host, as the page in a
// browser reaches them: same dispatcher, same answers, same store.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/ideas_fixture.hpp"
#include "support/child.hpp"

namespace noverra::test {
namespace {

// Each test starts its own host process and stops using it before the base fixture is torn down.
// The in-process helpers such as call_ok and stored stay usable beside post, so a change made over
// HTTP can be checked directly in the store.
class IdeasOverHttpTest : public IdeasTest {
protected:
    void SetUp() override {
        IdeasTest::SetUp();
        auto env = child_env();
        env["NOVERRA_DEVHOST_KEY"] = KEY;
        RunOptions opts;
        opts.argv = {NOVERRA_DEVHOST_BIN};
        opts.env = env;
        host = std::make_unique<Child>(opts);
        // The first line the host prints is its address. Waiting for it is also how the test
        // learns the port, so post() cannot be used earlier.
        auto line = host->read_line(20000);
        ASSERT_TRUE(line.has_value()) << host->err();
        base = *line;
    }
    void TearDown() override {
        host.reset();
        IdeasTest::TearDown();
    }
    // The status code and the body of one POST /invoke/<name>, over a plain socket.
    std::pair<int, Json> post(const std::string& name, const Json& args) {
        int port = std::stoi(base.substr(base.rfind(':') + 1));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string body = args.dump();
        // "Connection: close" matters: the loop below reads until the peer closes and does not
        // look at the reply's Content-Length.
        std::string request = "POST /invoke/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                              "X-Noverra-Key: " + KEY + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
        std::string reply;
        char buf[4096];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
        close(fd);
        // "HTTP/1.1 200 OK\r\n...\r\n\r\n<body>"
        auto head_end = reply.find("\r\n\r\n");
        EXPECT_NE(head_end, std::string::npos) << reply;
        // "HTTP/1.1 " takes 9 characters and the status 3 more, so at least 12 are needed for the
        // substr below.
        if (head_end == std::string::npos || reply.size() < 12) return {0, Json()};
        // With exceptions switched off, a body that is not JSON gives a discarded value instead of
        // throwing.
        return {std::stoi(reply.substr(9, 3)), Json::parse(reply.substr(head_end + 4), nullptr, false)};
    }
    static constexpr const char* KEY = "ideas-test-key";
    std::unique_ptr<Child> host;
    std::string base;  // "http://127.0.0.1:<port>/"
};

TEST_F(IdeasOverHttpTest, ApproveAndARefusedShareTravelAsThePageSeesThem) {
    idea({.id = "m00000001", .scope = "project", .project_id = app_project, .status = "new"});
    auto [status, record] = post("approve", {{"id", "m00000001"}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(record["status"], "reviewed");
    EXPECT_EQ(record["project_name"], "app");
    EXPECT_EQ(stored("m00000001").status, "reviewed");

    // Takes the acceptance back in-process, so the share sent over HTTP next meets an idea that is
    // not accepted.
    call_ok("propose", {{"id", "m00000001"}});
    auto [refused, error] = post("share_ideas", {{"ids", {"m00000001"}}, {"targets", {api}}});
    EXPECT_EQ(refused, 400);
    // The extra parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(error, (Json{{"error", "accept the idea before sharing it"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_shares"), 0);
}

}  // namespace
}  // namespace noverra::test
