// The app's cloud commands through the dispatcher, against the stand-in service:
// signing in with a link, turning sync on, syncing, the recovery code, starting
// over, signing out and deleting the account, with the service up and down.
#include <httplib.h>

#include <regex>

#include "app/support/app_fixture.hpp"
#include "app/support/cloud_env.hpp"
#include "noverra/cloud.hpp"
#include "noverra/cloud_crypto.hpp"
#include "noverra/db.hpp"
#include "noverra/sync.hpp"
#include "standin.hpp"
#include "support/child.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

// The order counts as well as the names: the fresh-folder test walks a status answer beside this
// array, so a key added, dropped or moved in cloud_status needs the same edit here.
const char* const STATUS_KEYS[] = {"server",          "signed_in",   "email",      "usage",   "account_has_key",
                                   "enabled",         "has_key",     "syncing",    "last_sync_at",
                                   "last_report",     "last_error",  "pending",    "sign_in", "offline"};

// Tests check a command twice over: by the answer from call_ok or call_err, and by the secrets,
// settings and service state it leaves behind.
class CloudCommandsTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        env.set("NOVERRA_SECRETS", "db");
        env.set("NOVERRA_CLOUD_URL", service.url());
        // The browser: a stand-in opener that notes the address it was given.
        std::string opener = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"";
        // The script appends one line per argument, so the file "opened" holds every address
        // passed to it, and its absence means that no browser was started.
        opener += (root / "opened").string();
        opener += "\"\n";
        write_file(root / "bin/xdg-open", opener);
        fs::permissions(root / "bin/xdg-open", fs::perms::owner_all);
        // The folder with the fake xdg-open comes first in PATH, so a lookup finds it before a
        // real one.
        env.set("PATH", (root / "bin").string() + ":" + std::getenv("PATH"));
    }
    // The device sign-in as the page does it: the link, the approval in the
    // browser (here the stand-in's control), the poll.
    void sign_in(const std::string& email = "user@example.com") {
        Json prompt = call_ok("cloud_sign_in");
        ASSERT_TRUE(service.approve({}, prompt.value("code", ""), email));
        ASSERT_EQ(call_ok("cloud_sign_in_poll"), Json(true));
    }
    void service_down() { env.set("NOVERRA_CLOUD_URL", DOWN_URL); }

    // A read error fails the test and then looks like an absent secret, so the caller can carry
    // on. An empty result alone therefore means "not stored" only in a test that has not failed.
    std::optional<std::string> secret(std::string_view key) {
        auto v = secret_get(db, key);
        EXPECT_TRUE(v.ok()) << v.error().full_form();
        return v.ok() ? *v : std::nullopt;
    }
    std::optional<std::string> setting(std::string_view key) {
        auto v = get_setting(db, key);
        EXPECT_TRUE(v.ok()) << v.error().full_form();
        return v.ok() ? *v : std::nullopt;
    }
    // Counts since the last clear_requests(), by exact path; each comparison adds 0 or 1.
    size_t requests_to(const std::string& path) {
        size_t n = 0;
        for (const auto& r : service.requests()) n += r.path == path;
        return n;
    }
    // The account's key id at the service.
    Json account_key_id(const std::string& email = "user@example.com") {
        // The state is held in a local because the loop runs over a part of it; looping directly
        // over service.state()["accounts"] could leave the range pointing into a destroyed
        // temporary.
        const nlohmann::json state = service.state();
        for (const auto& a : state["accounts"])
            if (a["email"] == email) return a["key_id"];
        // A text rather than null, so that a deleted account can be told from one whose key_id is
        // null.
        return "no such account";
    }
    void seed_idea() {
        ASSERT_TRUE(db.execute("INSERT INTO memories (id, name, description, body, type, scope, status, author, "
                               "created_at, updated_at) VALUES ('m0000beef', 'Use tabs', 'd', 'b', 'user', "
                               "'global', 'reviewed', 'user', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')")
                        .ok());
    }

    CloudStandin service;
    EnvGuard env;
};

TEST_F(CloudCommandsTest, FreshFolderStatusHasTheFourteenKeysInOrderAndMakesNoRequest) {
    // With nobody signed in, refresh=true must behave like false: there is no account to ask
    // about.
    for (bool refresh : {false, true}) {
        Json s = call_ok("cloud_status", {{"refresh", refresh}});
        // Stops the test on a wrong size, which also keeps STATUS_KEYS[i++] below within the
        // array.
        ASSERT_EQ(s.size(), std::size(STATUS_KEYS));
        size_t i = 0;
        for (const auto& [key, value] : s.items()) EXPECT_EQ(key, STATUS_KEYS[i++]);
        EXPECT_EQ(s["server"], service.url());
        for (const char* flag : {"signed_in", "enabled", "has_key", "syncing", "offline"}) EXPECT_EQ(s[flag], false) << flag;
        // One server address, five false flags and these eight nulls make up the fourteen keys.
        // Here pending is null, not 0; it becomes a number once sync is on.
        for (const char* empty : {"email", "usage", "account_has_key", "last_sync_at", "last_report", "last_error",
                                  "pending", "sign_in"})
            EXPECT_TRUE(s[empty].is_null()) << empty;
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(CloudCommandsTest, ArgumentErrorsStopTheCommandBeforeItsBody) {
    std::string missing = call_err("cloud_status");
    EXPECT_NE(missing.find("refresh"), std::string::npos) << missing;
    std::string wrong = call_err("cloud_status", {{"refresh", "yes"}});
    EXPECT_NE(wrong.find("refresh"), std::string::npos) << wrong;
    // The code may be absent or null, but a value of another type is still an argument error and
    // not taken as "no code".
    std::string code = call_err("cloud_enable", {{"code", 7}});
    EXPECT_NE(code.find("code"), std::string::npos) << code;
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(CloudCommandsTest, SignInOpensTheLinkShowsItsCodeAndCompletesOnApproval) {
    Json prompt = call_ok("cloud_sign_in");
    ASSERT_EQ(prompt.size(), 2u);
    EXPECT_EQ(prompt.begin().key(), "code");
    const std::string url = prompt["url"];
    // The opener appends, so equality also proves that the link was opened exactly once.
    EXPECT_EQ(read_file(root / "opened"), url + "\n");

    Json waiting = call_ok("cloud_status", {{"refresh", false}});
    // While the link waits, status repeats the very object that cloud_sign_in answered.
    EXPECT_EQ(waiting["sign_in"], prompt);
    EXPECT_EQ(waiting["signed_in"], false);
    // Not yet approved is a plain false and no error, so the caller can go on polling.
    EXPECT_EQ(call_ok("cloud_sign_in_poll"), Json(false));

    ASSERT_TRUE(service.approve({}, prompt["code"], "ada@example.com"));
    EXPECT_EQ(call_ok("cloud_sign_in_poll"), Json(true));
    // The refresh is needed here: usage and account_has_key describe the account at the service.
    Json s = call_ok("cloud_status", {{"refresh", true}});
    EXPECT_EQ(s["signed_in"], true);
    EXPECT_EQ(s["email"], "ada@example.com");
    EXPECT_EQ(s["account_has_key"], false);
    EXPECT_EQ(s["usage"], (Json{{"items", 0}, {"bytes", 0}}));
    EXPECT_TRUE(s["sign_in"].is_null());
    EXPECT_EQ(s["offline"], false);
    // Signed in: a poll answers at once without asking the service.
    service.clear_requests();
    EXPECT_EQ(call_ok("cloud_sign_in_poll"), Json(true));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(CloudCommandsTest, AnExpiredLinkEndsThePollingWithItsCode) {
    // Polling with no link at all gives the same code as polling an expired one.
    EXPECT_EQ(call_err("cloud_sign_in_poll"), "sign_in_expired");  // nothing pending
    call_ok("cloud_sign_in");
    ASSERT_TRUE(service.expire());
    EXPECT_EQ(call_err("cloud_sign_in_poll"), "sign_in_expired");
    // The first failure dropped the link, as the null sign_in below shows, and the second poll
    // must still give the same code.
    EXPECT_EQ(call_err("cloud_sign_in_poll"), "sign_in_expired");
    EXPECT_TRUE(call_ok("cloud_status", {{"refresh", false}})["sign_in"].is_null());
}

TEST_F(CloudCommandsTest, SignInWithTheServiceDownAnswersOfflineAndOpensNothing) {
    service_down();
    EXPECT_EQ(call_err("cloud_sign_in"), "offline");
    EXPECT_FALSE(fs::exists(root / "opened"));
}

TEST_F(CloudCommandsTest, FirstMachineTurnsSyncOnWithANewKeyAndPushesItsIdeas) {
    // Stored before sync is turned on, so that the first sync, which cloud_enable runs itself, has
    // something to push.
    seed_idea();
    sign_in();
    // A code that is absent and one that is null both mean "no code".
    Json s = call_ok("cloud_enable");
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["has_key"], true);
    EXPECT_TRUE(s["last_error"].is_null()) << s;
    EXPECT_EQ(s["pending"], 0);
    ASSERT_TRUE(s["last_report"].is_object()) << s;
    EXPECT_GE(s["last_report"]["pushed"].get<int>(), 1);

    Json code = call_ok("cloud_recovery_code");
    ASSERT_TRUE(code.is_string());
    // Twelve groups with a dash and one without: 13 groups of four base32 characters, 52 in all,
    // or 64 with the dashes.
    EXPECT_TRUE(std::regex_match(code.get<std::string>(), std::regex("([A-Z2-7]{4}-){12}[A-Z2-7]{4}"))) << code;
    auto key = parse_sync_key(code.get<std::string>());
    ASSERT_TRUE(key.ok());
    // The service is compared by key id, which is computed from the key; this ties the code shown
    // to the user to the key the account was set up with.
    EXPECT_EQ(account_key_id(), sync_key_id(*key));

    EXPECT_EQ(call_ok("cloud_status", {{"refresh", true}})["account_has_key"], true);
    // Turning sync on again must keep the stored key. A new one would change the recovery code and
    // no longer fit the account.
    Json again = call_ok("cloud_enable", {{"code", nullptr}});
    EXPECT_EQ(call_ok("cloud_recovery_code"), code);
    EXPECT_EQ(again["enabled"], true);
}

TEST_F(CloudCommandsTest, LaterMachineNeedsTheRecoveryCodeOfTheFirst) {
    sign_in();
    call_ok("cloud_enable");
    const std::string first_code = call_ok("cloud_recovery_code");

    // This folder becomes a second machine of the same account.
    ASSERT_TRUE(secret_delete(db, SECRET_KEY).ok());
    ASSERT_TRUE(clear_sync_state(db).ok());
    EXPECT_EQ(call_err("cloud_enable"), "key_needed");
    // An empty string counts as a code that was given and cannot be parsed, unlike null or an
    // absent code, which end in key_needed here.
    EXPECT_EQ(call_err("cloud_enable", {{"code", ""}}), "invalid_key");
    // A well-formed key that is not the account's: it passes the parsing and fails the comparison,
    // hence wrong_key and not invalid_key.
    const std::string other = format_sync_key(new_sync_key());
    EXPECT_EQ(call_err("cloud_enable", {{"code", other}}), "wrong_key");
    // None of the three refusals may leave a key behind, or the next attempt would start from a
    // wrong one.
    EXPECT_FALSE(secret(SECRET_KEY).has_value());

    std::string typed;  // as a user might type it: lower case, blanks for dashes
    // For example "ABCD-EF23" becomes "abcd ef23". The cast to char is needed because tolower
    // returns an int, which would turn the conditional into an int too.
    for (char c : first_code) typed += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
    Json s = call_ok("cloud_enable", {{"code", typed}});
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(call_ok("cloud_recovery_code"), first_code);
}

TEST_F(CloudCommandsTest, SyncNowAnswersTheReportAndNeedsASignedInMachine) {
    EXPECT_EQ(call_err("cloud_sync_now"), "signed_out");
    sign_in();
    call_ok("cloud_enable");
    // Added after cloud_enable has done its own sync, so exactly this one idea is left for
    // cloud_sync_now to push.
    seed_idea();
    Json r = call_ok("cloud_sync_now");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.begin().key(), "pulled");
    EXPECT_EQ(r["pushed"], 1);
    EXPECT_EQ(r["errors"], 0);
    // The report is kept as well as answered: a status without refresh gives back the same object.
    EXPECT_EQ(call_ok("cloud_status", {{"refresh", false}})["last_report"], r);

    service_down();
    EXPECT_EQ(call_err("cloud_sync_now"), "offline");
    // A failed sync leaves its code in last_error, where a later status finds it.
    EXPECT_EQ(call_ok("cloud_status", {{"refresh", false}})["last_error"], "offline");
}

TEST_F(CloudCommandsTest, RecoveryCodeIsTheCanonicalFormOfTheStoredKey) {
    EXPECT_EQ(call_err("cloud_recovery_code"), "no_key");
    const SyncKey key = new_sync_key();
    const std::string canonical = format_sync_key(key);
    std::string loose;
    for (char c : canonical) loose += c == '-' ? ' ' : static_cast<char>(std::tolower(c));
    // Written past cloud_enable on purpose: a stored key in loose form must still come out in
    // upper case with dashes.
    ASSERT_TRUE(secret_set(db, SECRET_KEY, loose).ok());
    EXPECT_EQ(call_ok("cloud_recovery_code"), Json(canonical));
    // A stored value that cannot be parsed is invalid_key, while no value at all, as at the start,
    // is no_key.
    ASSERT_TRUE(secret_set(db, SECRET_KEY, "not a key").ok());
    EXPECT_EQ(call_err("cloud_recovery_code"), "invalid_key");
}

TEST_F(CloudCommandsTest, DisableKeepsKeyTokenAndProgressAndWorksSignedOut) {
    // Turning off what was never on succeeds with null, and so does doing it twice.
    EXPECT_EQ(call_ok("cloud_disable"), Json());
    EXPECT_EQ(call_ok("cloud_disable"), Json());
    // Disabling writes "off", whereas signing out removes the setting altogether.
    EXPECT_EQ(setting("cloud.enabled"), "off");

    sign_in();
    call_ok("cloud_enable");
    const auto last_sync = setting("cloud.last_sync");
    // Without this check two absent values would compare equal at the end and prove nothing.
    ASSERT_TRUE(last_sync.has_value());
    EXPECT_EQ(call_ok("cloud_disable"), Json());
    Json s = call_ok("cloud_status", {{"refresh", false}});
    EXPECT_EQ(s["enabled"], false);
    EXPECT_EQ(s["has_key"], true);
    EXPECT_EQ(s["signed_in"], true);
    EXPECT_EQ(setting("cloud.last_sync"), last_sync);
}

TEST_F(CloudCommandsTest, SignOutForgetsTheAccountWhetherOrNotTheServiceAnswers) {
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "service up" : "service down");
        // Both rounds need the service for signing in and enabling; the second loses it only just
        // before the sign-out.
        env.set("NOVERRA_CLOUD_URL", service.url());
        // An account of its own each time, so that it has no key yet.
        const std::string email = up ? "up@example.com" : "down@example.com";
        // With the first address reused, the second cloud_enable would find a key at the account
        // and none here, and answer key_needed.
        sign_in(email);
        call_ok("cloud_enable");
        service.clear_requests();
        if (!up) service_down();
        EXPECT_EQ(call_ok("cloud_sign_out"), Json());
        EXPECT_EQ(requests_to("/v1/device/sign-out"), up ? 1u : 0u);
        EXPECT_FALSE(secret(SECRET_TOKEN));
        EXPECT_FALSE(secret(SECRET_KEY));
        EXPECT_FALSE(secret(SECRET_LINK));
        EXPECT_FALSE(setting("cloud.me"));
        EXPECT_FALSE(setting("cloud.enabled"));
        EXPECT_FALSE(setting("cloud.last_sync"));
        EXPECT_EQ(setting("cloud.email"), email);  // to notice a change of account
        Json s = call_ok("cloud_status", {{"refresh", false}});
        EXPECT_EQ(s["signed_in"], false);
        // The address stays in the settings, but status must not show it as a signed-in account.
        EXPECT_TRUE(s["email"].is_null());
    }
}

TEST_F(CloudCommandsTest, SignOutWhenSignedOutSendsNothingAndEndsAPendingSignIn) {
    call_ok("cloud_sign_in");
    // Drops the requests made by cloud_sign_in, so that the check below covers the sign-out only.
    // The link was never approved, so there is no token to revoke.
    service.clear_requests();
    EXPECT_EQ(call_ok("cloud_sign_out"), Json());
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(secret(SECRET_LINK));
    EXPECT_TRUE(call_ok("cloud_status", {{"refresh", false}})["sign_in"].is_null());
}

TEST_F(CloudCommandsTest, DeleteAccountSignsOutOnlyWhenTheServiceDeletedItOrRefusedTheToken) {
    EXPECT_EQ(call_err("cloud_delete_account"), "signed_out");  // no token: nothing sent
    EXPECT_TRUE(service.requests().empty());

    sign_in();
    call_ok("cloud_enable");
    // Taken before the failures, to show that a deletion that did not happen leaves the key and
    // the progress as they were.
    const auto key = secret(SECRET_KEY);
    const auto last_sync = setting("cloud.last_sync");

    service_down();
    EXPECT_EQ(call_err("cloud_delete_account"), "offline");
    EXPECT_TRUE(secret(SECRET_TOKEN));
    EXPECT_EQ(secret(SECRET_KEY), key);
    EXPECT_EQ(setting("cloud.last_sync"), last_sync);

    env.set("NOVERRA_CLOUD_URL", service.url());
    // The prepared answer serves one request: the next call gets the 500 and its error code, and
    // the call after that reaches the real deletion.
    service.inject({"/v1/me", 500, R"({"error":"delete_failed","message":"try later"})"});
    EXPECT_EQ(call_err("cloud_delete_account"), "delete_failed");
    EXPECT_TRUE(secret(SECRET_TOKEN));

    EXPECT_EQ(call_ok("cloud_delete_account"), Json());
    EXPECT_EQ(account_key_id(), "no such account");
    EXPECT_FALSE(secret(SECRET_TOKEN));
    EXPECT_FALSE(secret(SECRET_KEY));
    EXPECT_EQ(call_ok("cloud_status", {{"refresh", false}})["signed_in"], false);
}

TEST_F(CloudCommandsTest, DeleteAccountRefusedTokenSignsOutAndStillAnswersSignedOut) {
    sign_in();
    call_ok("cloud_enable");
    // A 401 differs from the 500 and from being offline: the token is of no more use, so the local
    // account data goes although the command fails.
    service.inject({"/v1/me", 401, R"({"error":"signed_out","message":"unknown token"})"});
    EXPECT_EQ(call_err("cloud_delete_account"), "signed_out");
    EXPECT_FALSE(secret(SECRET_TOKEN));
    EXPECT_FALSE(secret(SECRET_KEY));
    EXPECT_FALSE(setting("cloud.enabled"));
}

TEST_F(CloudCommandsTest, ResetStartsOverWithANewKeyAndChangesNothingWhenTheServiceFails) {
    EXPECT_EQ(call_err("cloud_reset"), "signed_out");
    seed_idea();
    sign_in();
    call_ok("cloud_enable");
    const std::string old_code = call_ok("cloud_recovery_code");
    const Json old_id = account_key_id();

    // The new key must not replace the old one before the service has agreed, or this machine
    // would hold a key that does not fit the account.
    service_down();
    EXPECT_EQ(call_err("cloud_reset"), "offline");
    EXPECT_EQ(call_ok("cloud_recovery_code"), Json(old_code));
    EXPECT_TRUE(setting("cloud.last_sync").has_value());

    env.set("NOVERRA_CLOUD_URL", service.url());
    Json s = call_ok("cloud_reset");
    // A reset answers a whole status, like cloud_enable, and has synced by then.
    ASSERT_EQ(s.size(), std::size(STATUS_KEYS));
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["has_key"], true);
    EXPECT_TRUE(s["last_error"].is_null()) << s;
    const std::string new_code = call_ok("cloud_recovery_code");
    EXPECT_NE(new_code, old_code);
    EXPECT_NE(account_key_id(), old_id);
    // The stored key and the account must have changed together; differing from the old id alone
    // would not show that.
    EXPECT_EQ(account_key_id(), sync_key_id(*parse_sync_key(new_code)));
    // The ideas went up again, sealed with the new key.
    EXPECT_EQ(s["last_report"]["pushed"], 1);
}

TEST_F(CloudCommandsTest, ABrokenStoredKeyFailsTheStatusWithItsCode) {
    ASSERT_TRUE(secret_set(db, SECRET_KEY, "garbage").ok());
    // A missing key would merely give has_key=false; an unreadable one fails the whole status,
    // even without a refresh.
    EXPECT_EQ(call_err("cloud_status", {{"refresh", false}}), "invalid_key");
}

TEST_F(CloudCommandsTest, StatusWhoseRefreshIsRefusedSignsThisMachineOut) {
    sign_in();
    call_ok("cloud_enable");
    service.inject({"/v1/me", 401, R"({"error":"signed_out","message":"gone"})"});
    // The refusal is no error of the command: it answers a status that already shows this machine
    // signed out.
    Json s = call_ok("cloud_status", {{"refresh", true}});
    EXPECT_EQ(s["signed_in"], false);
    // The flag is set although the service did answer: the refresh brought no account data.
    EXPECT_EQ(s["offline"], true);
    EXPECT_EQ(s["has_key"], false);
    EXPECT_FALSE(secret(SECRET_TOKEN));

    sign_in();
    service_down();
    Json offline = call_ok("cloud_status", {{"refresh", true}});
    // Here no answer came at all, which says nothing about the token, so the machine stays signed
    // in.
    EXPECT_EQ(offline["signed_in"], true);
    EXPECT_EQ(offline["offline"], true);
}

// The same commands over HTTP through the test host, as the page in a browser
// reaches them: a sign-in, sync turned on, and failures as 400 with the bare code.
class CloudOverHttpTest : public CloudCommandsTest {
protected:
    // The child gets its environment once, at the start. A later service_down() would not reach
    // it, so the address is an argument.
    void start_host(const std::string& service_url) {
        RunOptions o;
        o.argv = {NOVERRA_DEVHOST_BIN};
        o.env = child_env();
        o.env["PATH"] = std::getenv("PATH");  // with the stand-in opener first
        o.env["NOVERRA_DEVHOST_KEY"] = KEY;
        o.env["NOVERRA_SECRETS"] = "db";
        o.env["NOVERRA_CLOUD_URL"] = service_url;
        host = std::make_unique<Child>(o);
        auto line = host->read_line(20000);
        ASSERT_TRUE(line.has_value()) << host->err();
        client = std::make_unique<httplib::Client>(line->substr(0, line->size() - 1));
        client->set_read_timeout(60, 0);
    }
    // The status and the answer of POST /invoke/<name>.
    std::pair<int, Json> post(const std::string& name, const Json& args = Json::object()) {
        auto r = client->Post("/invoke/" + name, {{"X-Noverra-Key", KEY}}, args.dump(), "application/json");
        if (!r) return {0, Json()};
        return {r->status, Json::parse(r->body, nullptr, false)};
    }
    void TearDown() override {
        // The child must end before the base fixture that it works in is taken down.
        host.reset();
        CloudCommandsTest::TearDown();
    }

    static constexpr const char* KEY = "cloud-test-key";
    std::unique_ptr<Child> host;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(CloudOverHttpTest, SignInAndTurningSyncOnWorkThroughTheTestHost) {
    start_host(service.url());
    auto [started, prompt] = post("cloud_sign_in");
    ASSERT_EQ(started, 200) << prompt;
    ASSERT_TRUE(service.approve({}, prompt["code"], "ada@example.com"));
    EXPECT_EQ(post("cloud_sign_in_poll"), std::make_pair(200, Json(true)));
    auto [enabled, status] = post("cloud_enable", {{"code", nullptr}});
    ASSERT_EQ(enabled, 200) << status;
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["email"], "ada@example.com");
    EXPECT_EQ(post("cloud_status", {{"refresh", true}}).second["account_has_key"], true);
    // A given code is checked even when sync is already on; four characters are too few for a key.
    EXPECT_EQ(post("cloud_enable", {{"code", "AAAA"}}), std::make_pair(400, Json{{"error", "invalid_key"}}));
}

TEST_F(CloudOverHttpTest, FailuresAnswerTheirBareCode) {
    start_host(DOWN_URL);
    EXPECT_EQ(post("cloud_sign_in"), std::make_pair(400, Json{{"error", "offline"}}));
    // Signed_out and not offline, although the service is down: the missing token is noticed
    // before anything is sent.
    EXPECT_EQ(post("cloud_delete_account"), std::make_pair(400, Json{{"error", "signed_out"}}));
    EXPECT_EQ(post("cloud_recovery_code"), std::make_pair(400, Json{{"error", "no_key"}}));
    // The status matters here, since the null body alone would look the same as no reply.
    EXPECT_EQ(post("cloud_sign_out"), std::make_pair(200, Json()));
}

}  // namespace
}  // namespace noverra::test
