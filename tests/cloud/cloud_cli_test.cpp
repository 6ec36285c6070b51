// `noverra cloud` as real processes against the stand-in service: what each
// command prints on standard output and standard error, its exit status, and
// what it leaves in the data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "noverra/cloud_account.hpp"
#include "sync_support.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Runs the built program once per command and compares its exit status and both output streams,
// then opens the same data folder to see which settings and secrets it left. Commands get their
// surroundings only through environment variables, built afresh for each run from `url` and the
// chosen folder; changing `url` in the middle of a test is how the service goes down and comes
// back. A login needs someone to approve it while the process is still running, so a second thread
// plays that part. Tests with two machines give each its own folder, and so its own store, against
// one shared service.
class CloudCliTest : public SyncTest {
protected:
    // `noverra cloud ARGS` on the data folder `folder` (this test's by default).
    RunResult cloud(const std::vector<std::string>& args, const std::filesystem::path& folder = {}) {
        std::vector<std::string> all{"cloud"};
        all.insert(all.end(), args.begin(), args.end());
        return noverra(all, "", {}, env(folder));
    }
    // NOVERRA_SECRETS=db puts the secrets where secret() can read them, and the 20 ms poll
    // interval keeps the login tests short. NOVERRA_HOME is set only for an explicit folder;
    // otherwise the value from the base fixture applies.
    std::map<std::string, std::string> env(const std::filesystem::path& folder) const {
        std::map<std::string, std::string> e = {{"NOVERRA_CLOUD_URL", url},
                                                {"NOVERRA_SECRETS", "db"},
                                                {"NOVERRA_TEST_CLOUD_POLL_MS", "20"}};
        if (!folder.empty()) e["NOVERRA_HOME"] = folder.string();
        return e;
    }
    // Opens a new handle on each call, so the caller sees what the finished process wrote and no
    // connection outlives its use.
    Database store(const std::filesystem::path& folder = {}) {
        auto db = open_database(folder.empty() ? data : folder);
        EXPECT_TRUE(db.ok()) << db.error().full_form();
        return std::move(db).value();
    }
    // nullopt means that the secret is absent, which is different from a stored empty string; some
    // tests depend on that. A failed read also gives nullopt, but marks the test as failed.
    std::optional<std::string> secret(const std::string& name, const std::filesystem::path& folder = {}) {
        Database db = store(folder);
        auto v = secret_get(db, name);
        EXPECT_TRUE(v.ok());
        return v.ok() ? v.value() : std::nullopt;
    }
    std::optional<std::string> setting(const std::string& name, const std::filesystem::path& folder = {}) {
        Database db = store(folder);
        auto v = get_setting(db, name);
        EXPECT_TRUE(v.ok());
        return v.ok() ? v.value() : std::nullopt;
    }
    // Registers a device with the service and stores its token and address directly, giving the
    // signed-in state without running a login or leaving a link secret behind.
    void sign_in_here(const std::string& email = "user@example.com", const std::filesystem::path& folder = {}) {
        Database db = store(folder);
        ASSERT_TRUE(secret_set(db, SECRET_TOKEN, service.add_device(email)).ok());
        ASSERT_TRUE(set_setting(db, "cloud.email", email).ok());
    }
    // `noverra cloud login` while the stand-in approves (or expires) the link
    // as soon as the command has asked for it.
    RunResult login_while(const std::function<bool()>& act, const std::filesystem::path& folder = {}) {
        // Shared between the two threads, hence atomic. `act` is retried every 10 ms until it
        // returns true, because there is no link to approve until the process has asked for one.
        std::atomic<bool> stop{false};
        std::thread user([&] {
            while (!stop && !act()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        });
        RunResult r = cloud({"login"}, folder);
        // Needed when the command ends before `act` has succeeded: without it the loop would never
        // finish and join() would hang.
        stop = true;
        user.join();
        return r;
    }
    // Builds the exact text of a status where sync was never turned on. `server` gets its quotes
    // here, while `email`, `usage` and `account_has_key` are inserted as raw JSON, so callers pass
    // "null" or a value with its own quotes. Nested values must already carry their indentation.
    static std::string status_text(const std::string& server, bool signed_in, const std::string& email,
                                   const std::string& usage, const std::string& account_has_key) {
        return "{\n"
               "  \"server\": \"" + server + "\",\n"
               "  \"signed_in\": " + (signed_in ? "true" : "false") + ",\n"
               "  \"email\": " + email + ",\n"
               "  \"usage\": " + usage + ",\n"
               "  \"account_has_key\": " + account_has_key + ",\n"
               "  \"enabled\": false,\n"
               "  \"has_key\": false,\n"
               "  \"syncing\": false,\n"
               "  \"last_sync_at\": null,\n"
               "  \"last_report\": null,\n"
               "  \"last_error\": null,\n"
               "  \"pending\": null,\n"
               "  \"sign_in\": null,\n"
               "  \"offline\": false\n"
               "}\n";
    }

    // Must stay above `url`: members are initialised in the order they are declared, and `url`
    // asks the service for its address.
    CloudStandin service;
    std::string url = service.url();
};

TEST_F(CloudCliTest, StatusIsTheDefaultAndPrintsEveryKeyIndented) {
    const RunResult bare = cloud({});
    const RunResult named = cloud({"status"});
    EXPECT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.err, "");
    // Signed out there is no account to ask about, so email, usage and account_has_key are null
    // and not empty or false.
    EXPECT_EQ(bare.out, status_text(url, false, "null", "null", "null"));
    EXPECT_EQ(named.out, bare.out);
    EXPECT_EQ(named.status, 0);
}

TEST_F(CloudCliTest, UnknownWordsFailAfterTheStoreIsOpened) {
    // Covers wrong case, a shortened command, an option in place of a command, and a word that
    // other tools accept.
    for (const char* word : {"Status", "stat", "--key", "help"}) {
        SCOPED_TRACE(word);
        // Removed for each word, so that the existence check at the end proves this very run
        // created the folder.
        std::filesystem::remove_all(data);
        const RunResult r = cloud({word});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Error: unknown cloud command: ") + word + "\n");
        EXPECT_TRUE(std::filesystem::exists(data)) << "the data folder is made first";
    }
}

TEST_F(CloudCliTest, LoginPrintsThePromptPollsUntilApprovedThenPrintsTheStatus) {
    const RunResult r = login_while([&] { return service.approve({}, {}, "zoë@example.com"); });
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output holds two JSON documents: the prompt on one line, then the indented status.
    // The first newline separates them.
    const auto line_end = r.out.find('\n');
    ASSERT_NE(line_end, std::string::npos);
    const json prompt = json::parse(r.out.substr(0, line_end));
    const std::string code = prompt.at("code"), link = prompt.at("url");
    // Rebuilds the line from its parsed values, which also pins the key order and the lack of
    // spaces; parsing alone would accept other layouts.
    EXPECT_EQ(r.out.substr(0, line_end), R"({"code":")" + code + R"(","url":")" + link + "\"}");
    // The sentence for the person goes to standard error, so standard output stays readable by a
    // program.
    EXPECT_EQ(r.err, "Open " + link + " and check it shows " + code + "\n");
    EXPECT_EQ(r.out.substr(line_end + 1),
              status_text(url, true, "\"zoë@example.com\"", "{\n    \"items\": 0,\n    \"bytes\": 0\n  }", "false"))
        << "the account was fetched after approval, non-ASCII printed as it is";
    EXPECT_TRUE(secret(std::string(SECRET_TOKEN)).has_value());
    // A finished login removes the link entirely. Compare the expired case in the next test, which
    // leaves it as an empty string.
    EXPECT_EQ(secret(std::string(SECRET_LINK)), std::nullopt);
    EXPECT_EQ(setting("cloud.email"), "zoë@example.com");
}

TEST_F(CloudCliTest, LoginFailsWhenTheServiceOrTheClockEndsTheLink) {
    // The service says the link expired.
    const RunResult by_service = login_while([&] { return service.expire(); });
    EXPECT_EQ(by_service.status, 1);
    // The prompt is all that reaches standard output; no status follows a failed login.
    EXPECT_THAT(by_service.out, MatchesRegex("\\{\"code\":\"[^\"]+\",\"url\":\"[^\"]+\"\\}\n"));
    EXPECT_THAT(by_service.err, MatchesRegex("Open .* and check it shows .*\nError: sign_in_expired\n"));
    EXPECT_EQ(secret(std::string(SECRET_LINK)), "");

    // The link runs out here while the service still calls it pending: the
    // command keeps polling until then.
    CloudClient direct = cloud_client(url, std::nullopt);
    // Asks the service for a genuine link first, so that it recognises the polls and keeps calling
    // it pending. Only the lifetime is then shortened to one second.
    auto real = cloud_call(direct, "POST", "/v1/link/start", json{{"device_name", "x"}});
    ASSERT_TRUE(real.ok());
    json short_lived = *real;
    short_lived["expires_in"] = 1;
    service.inject(Injection{"/v1/link/start", 200, short_lived.dump()});
    // Drops the requests made so far, including polls from the first login, so that the count
    // below belongs to this run.
    service.clear_requests();
    const auto t0 = std::chrono::steady_clock::now();
    const RunResult by_clock = cloud({"login"});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(by_clock.status, 1);
    EXPECT_THAT(by_clock.err, HasSubstr("Error: sign_in_expired\n"));
    // 900 ms leaves a little slack under the one-second lifetime.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    size_t polls = 0;
    for (const auto& q : service.requests()) polls += q.path == "/v1/link/poll";
    // At 20 ms per poll many fit into a second; two are enough to prove that the command polls
    // repeatedly.
    EXPECT_GE(polls, 2u);
}

TEST_F(CloudCliTest, LoginWithATokenAlreadyStoredEndsAtOnceAndKeepsTheNewLink) {
    sign_in_here();
    const RunResult r = cloud({"login"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"signed_in\": true,"));
    size_t polls = 0;
    for (const auto& q : service.requests()) polls += q.path == "/v1/link/poll";
    // The stored token already satisfies the wait, so the command never polls. Its new link
    // therefore remains in the store, which the last check confirms.
    EXPECT_EQ(polls, 0u);
    EXPECT_TRUE(secret(std::string(SECRET_LINK)).has_value());
}

TEST_F(CloudCliTest, EnableKeySyncAndDisable) {
    sign_in_here();
    const RunResult enabled = cloud({"enable"});
    ASSERT_EQ(enabled.status, 0) << enabled.err;
    EXPECT_THAT(enabled.out, HasSubstr("  \"enabled\": true,\n  \"has_key\": true,\n"));
    // MatchesRegex has to match the entire output, hence the open patterns at both ends. The four
    // spaces before "pulled" are the extra level of nesting.
    EXPECT_THAT(enabled.out, MatchesRegex("(.|\n)*  \"last_report\": \\{\n    \"pulled\": 0,\n(.|\n)*\n  \\},\n(.|\n)*"))
        << "the report nests one level deeper";

    const RunResult shown = cloud({"key"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // Twelve groups of four followed by a dash, then one more group: 52 characters and 12 dashes,
    // 64 in all.
    EXPECT_THAT(shown.out, MatchesRegex("([A-Z2-7]{4}-){12}[A-Z2-7]{4}\n"));
    EXPECT_EQ(shown.out, *secret(std::string(SECRET_KEY)) + "\n");

    const RunResult sync = cloud({"sync"});
    ASSERT_EQ(sync.status, 0) << sync.err;
    // Here the report is the whole document, so its keys are indented by two spaces and not by
    // four as inside the status.
    EXPECT_THAT(sync.out, MatchesRegex("\\{\n  \"pulled\": 0,\n  \"pushed\": 0,\n  \"conflicts\": 0,\n"
                                       "  \"kept_local\": 0,\n  \"errors\": 0,\n  \"at\": \"[-0-9T:]+Z\"\n\\}\n"));
    EXPECT_EQ(sync.err, "");

    const RunResult disabled = cloud({"disable"});
    EXPECT_EQ(disabled.status, 0);
    // Joining the two streams checks in one step that both are empty.
    EXPECT_EQ(disabled.out + disabled.err, "");
    // Turning sync off stores "off"; the setting is not removed.
    EXPECT_EQ(setting("cloud.enabled"), "off");
    EXPECT_TRUE(secret(std::string(SECRET_KEY)).has_value()) << "the key stays";
}

TEST_F(CloudCliTest, EnableTakesTheCodeAfterTheFirstKeyOption) {
    sign_in_here();
    // Gives the account its key. The second folder signs in with the same address, so it joins an
    // account that already has one and must supply the code.
    ASSERT_EQ(cloud({"enable"}).status, 0);
    const std::string code = *secret(std::string(SECRET_KEY));
    // A well-formed code for a key other than the account's, which has to be told apart from text
    // that is no code at all.
    std::string other = format_sync_key(SyncKey{});
    const auto second = root / "second";
    sign_in_here("user@example.com", second);
    struct Case {
        std::vector<std::string> args;
        const char* error;  // nullptr: sync turns on
    };
    // `--key=CODE` is not recognised, and neither is `--key` without a value; both count as no key
    // given. With several `--key` options the first decides: other then code fails, code then
    // other works. Extra words are ignored. The succeeding case stays last because it leaves a key
    // in the second folder, while the failures start from a folder without one.
    const Case cases[] = {
        {{"enable"}, "key_needed"},
        {{"enable", "--key"}, "key_needed"},
        {{"enable", "--key=" + code}, "key_needed"},
        {{"enable", "--key", other}, "wrong_key"},
        {{"enable", "--key", "nonsense"}, "invalid_key"},
        {{"enable", "--key", other, "--key", code}, "wrong_key"},
        {{"enable", "extra", "--key", code, "--key", other}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunResult r = cloud(c.args, second);
        if (c.error) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, std::string("Error: ") + c.error + "\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(secret(std::string(SECRET_KEY), second), code);
        }
    }
}

TEST_F(CloudCliTest, KeyPrintsTheCanonicalCodeOrFails) {
    const RunResult none = cloud({"key"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "Error: no_key\n");

    const std::string code = format_sync_key(key);
    std::string typed = code;
    // Retypes the code as a person might, in lower case with spaces for dashes. The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    for (char& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    {
        // The inner block closes the database before the command opens the same store.
        Database db = store();
        ASSERT_TRUE(secret_set(db, SECRET_KEY, typed).ok());
    }
    // The stored text is parsed and formatted again, so the output is canonical even though the
    // store is not.
    EXPECT_EQ(cloud({"key"}).out, code + "\n");
    {
        Database db = store();
        // A stored value that does not parse is reported as an error; the raw text is not printed.
        ASSERT_TRUE(secret_set(db, SECRET_KEY, "garbage").ok());
    }
    const RunResult bad = cloud({"key"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "Error: invalid_key\n");
}

TEST_F(CloudCliTest, LogoutAndDeleteAccount) {
    // Signed out: logout succeeds quietly, delete-account refuses.
    const RunResult quiet = cloud({"logout"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    const RunResult refused = cloud({"delete-account"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error: signed_out\n");
    // Both commands saw that no token was stored and finished without contacting the service.
    EXPECT_TRUE(service.requests().empty());

    // The service down: logout still forgets the account here; delete-account changes nothing.
    sign_in_here("ana@example.com");
    // Nothing is expected to listen on port 1, so the connection is refused and the service
    // appears to be down.
    url = "http://127.0.0.1:1";
    const RunResult offline = cloud({"delete-account"});
    EXPECT_EQ(offline.status, 1);
    EXPECT_EQ(offline.err, "Error: offline\n");
    // Deleting needs the service's agreement, so on failure the token stays and the command can be
    // repeated.
    EXPECT_TRUE(secret(std::string(SECRET_TOKEN)).has_value());
    const RunResult out_offline = cloud({"logout"});
    EXPECT_EQ(out_offline.status, 0) << out_offline.err;
    EXPECT_EQ(secret(std::string(SECRET_TOKEN)), std::nullopt);
    // Logging out removes the token but leaves the last address in the settings.
    EXPECT_EQ(setting("cloud.email"), "ana@example.com");

    // The service up: the account goes there and here.
    url = service.url();
    // A new sign-in is needed, as the logout above dropped the stored token.
    sign_in_here("bob@example.com");
    const RunResult deleted = cloud({"delete-account"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(deleted.out + deleted.err, "");
    EXPECT_EQ(secret(std::string(SECRET_TOKEN)), std::nullopt);
    bool gone = true;
    const json state = service.state();
    for (const auto& a : state["accounts"]) gone = gone && a["email"] != "bob@example.com";
    EXPECT_TRUE(gone);
}

// The Secret Service as the store: `noverra` reaches libsecret, which it loads
// only when a cloud command runs, through gnome-keyring in a private session.
TEST_F(CloudCliTest, SecretsGoToTheSecretServiceWhenNotKeptInTheStore) {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char runtime[] = "/tmp/nv-keyring-XXXXXX";  // short: the daemon's socket path has a length limit
    ASSERT_NE(::mkdtemp(runtime), nullptr);
    RunOptions o;
    // The program's path becomes $0 of the inline script. All five commands run inside one wrapper
    // call so that they share a keyring session, and each prints a line such as "login=0" with its
    // exit status.
    o.argv = {NOVERRA_KEYRING_WRAPPER, "/bin/sh", "-c",
              "for c in login status logout status key; do \"$0\" cloud $c; echo \"$c=$?\"; done", NOVERRA_BIN};
    o.env = child_env();
    for (const auto& [k, v] : env({})) o.env[k] = v;
    // env() selects the database for secrets; removing the variable lets the program use its
    // default store, which is the point of this test.
    o.env.erase("NOVERRA_SECRETS");
    o.env["XDG_DATA_HOME"] = (home / ".local/share").string();
    o.env["XDG_RUNTIME_DIR"] = runtime;
    // A reference into the map, which creates the entry when it is missing. Options already
    // present are kept, and the new one is added after a colon.
    std::string& lsan = o.env["LSAN_OPTIONS"];
    lsan += std::string(lsan.empty() ? "" : ":") + "suppressions=" + NOVERRA_SOURCE_DIR + "/tests/cloud/lsan-glib.supp";
    o.kill_after_ms = 60'000;
    std::atomic<bool> stop{false};
    // The same approval loop as in login_while, repeated because this test starts a shell script
    // and not a single command. Only the first command, login, needs it.
    std::thread user([&] {
        while (!stop && !service.approve()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const RunResult r = run_process(o);
    stop = true;
    user.join();
    std::error_code ec;
    // The overload with an error code does not throw, so a leftover in the folder cannot fail the
    // test.
    std::filesystem::remove_all(runtime, ec);

    EXPECT_THAT(r.out, HasSubstr("login=0\n"));
    // Spells out the order: signed in after login, signed out after logout, and a key command that
    // fails because sync was never enabled.
    EXPECT_THAT(r.out, MatchesRegex("(.|\n)*\"signed_in\": true,(.|\n)*status=0\nlogout=0\n(.|\n)*"
                                    "\"signed_in\": false,(.|\n)*status=0\nkey=1\n"));
    EXPECT_THAT(r.err, HasSubstr("Error: no_key\n"));
    Database db = store();
    EXPECT_EQ(get_setting(db, "cloud.token").value(), std::nullopt) << "no secret in the settings table";
    EXPECT_EQ(get_setting(db, "cloud.email").value(), "user@example.com");
}

// Two machines of one account, each signed in by `noverra cloud login`, the
// second turned on with the first one's recovery code: an idea saved through
// the MCP server on one reaches the other by `noverra cloud sync`.
TEST_F(CloudCliTest, AnIdeaSavedOnOneMachineReachesTheOther) {
    const auto first = root / "first", second = root / "second";
    for (const auto& folder : {first, second}) {
        // Both folders are approved with the same address, which makes them two devices of one
        // account.
        const RunResult r = login_while([&] { return service.approve({}, {}, "ana@example.com"); }, folder);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(cloud({"enable"}, first).status, 0);
    const RunResult code = cloud({"key"}, first);
    ASSERT_EQ(code.status, 0);
    // Cuts off the final newline that the key command prints, leaving only the code.
    const RunResult joined = cloud({"enable", "--key", code.out.substr(0, code.out.size() - 1)}, second);
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_THAT(joined.out, HasSubstr("\"account_has_key\": true,"));

    // Three JSON-RPC messages, one per line: the handshake, a notification that has no id and so
    // gets no reply, and the tool call that saves the idea. The server ends when this input runs
    // out.
    const std::string save =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"mnem_save","arguments":{)"
        R"("name":"Deploy on Fridays","description":"Never deploy on a Friday afternoon","body":"It breaks.",)"
        R"("type":"feedback","scope":"global","asked":true}}})"
        "\n";
    const RunResult mcp = noverra({"mcp"}, save, {}, env(first));
    ASSERT_EQ(mcp.status, 0) << mcp.err;
    ASSERT_THAT(mcp.out, HasSubstr("Saved m")) << mcp.out;

    const RunResult pushed = cloud({"sync"}, first);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    // Only a non-zero count is required, so the test does not depend on how many records one idea
    // takes. The push must come before the second machine's sync, or there would be nothing to
    // fetch.
    EXPECT_THAT(pushed.out, Not(HasSubstr("\"pushed\": 0,")));
    const RunResult pulled = cloud({"sync"}, second);
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_THAT(pulled.out, Not(HasSubstr("\"pulled\": 0,")));

    // Reads the second machine's store directly, which proves that the idea was written there and
    // not merely counted in the report.
    Database there = store(second);
    auto name = there.query_text("SELECT name FROM memories WHERE description = ?1",
                                 std::string("Never deploy on a Friday afternoon"));
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value(), "Deploy on Fridays");
}

}  // namespace
}  // namespace noverra::test
