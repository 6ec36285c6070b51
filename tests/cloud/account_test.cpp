// Signing a machine in, turning sync on, the cloud status, signing out and
// deleting the account, each against the stand-in service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/sign_in_internal.hpp"
#include "noverra/cloud_account.hpp"
#include "sync_support.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// An address where nothing listens: the service is down.
constexpr const char* DOWN_URL = "http://127.0.0.1:1";

// Builds a repeatable key, so a test can name it before and after a call. Byte i is seed + 13 * i,
// reduced to eight bits: seed 1 gives 1, 14, 27 and so on, while seed 90 starts with 90, 103.
SyncKey key_from(uint8_t seed) {
    SyncKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 13);
    return k;
}

// The recovery code as a person may type it: lower case, blanks for dashes,
// the digit 0 for the letter O.
std::string sloppy(std::string code) {
    // The dash and the letter O are handled before lowering the case; otherwise O would become o
    // and no zero would appear. The cast to unsigned char is needed because tolower is undefined
    // for negative values.
    for (char& c : code) {
        if (c == '-') c = ' ';
        else if (c == 'O') c = '0';
        else c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return code;
}

// Machines made here have their own folder and store but share one service, which is how a test
// plays several devices of an account. Most starting states are written straight into settings and
// secrets, so that a test exercises just the step it is about.
class AccountTest : public SyncTest {
protected:
    // A machine whose cloud address is the stand-in's (or `url`).
    Machine at_service(const std::string& name, const std::string& url = {}) {
        Machine m = machine(name);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(set_setting(m.db, "cloud.server", url.empty() ? service.url() : url).ok());
        return m;
    }
    // Signed in as `email` without the link dance; no key yet.
    void signed_in(Machine& m, const std::string& email = "user@example.com") {
        // The service must know the device before its token is worth anything, so the token comes
        // from there and not from the test.
        ASSERT_TRUE(secret_set(m.db, SECRET_TOKEN, service.add_device(email)).ok());
        ASSERT_TRUE(set_setting(m.db, "cloud.email", email).ok());
    }
    // Registers the key through a device of its own, as if another machine of the account had
    // turned sync on first. The machine under test learns nothing of it locally.
    void register_key(const SyncKey& k, const std::string& email = "user@example.com") {
        CloudClient c = cloud_client(service.url(), service.add_device(email));
        ASSERT_TRUE(cloud_call(c, "POST", "/v1/me/key", json{{"key_id", sync_key_id(k)}}).ok());
    }
    // Separates the two ways of having no value: a failed read fails the test, while nullopt means
    // that nothing is stored under the name.
    std::optional<std::string> secret(Machine& m, std::string_view name) {
        auto v = secret_get(m.db, name);
        EXPECT_TRUE(v.ok()) << v.error().full_form();
        return v.ok() ? v.value() : std::nullopt;
    }
    std::optional<std::string> setting(Machine& m, const std::string& name) {
        auto v = get_setting(m.db, name);
        EXPECT_TRUE(v.ok()) << v.error().full_form();
        return v.ok() ? v.value() : std::nullopt;
    }
    // The key id the service holds for the account, or "" when none.
    std::string service_key_id(const std::string& email = "user@example.com") {
        // Kept in a local because the loop holds references into it.
        const json state = service.state();
        for (const auto& a : state["accounts"])
            if (a["email"] == email) return a["key_id"].is_string() ? a["key_id"].get<std::string>() : "";
        // An account that does not exist gives the same answer as one without a key; the test of
        // account deletion builds on that.
        return "";
    }
    // Something sync has recorded, so that clearing the sync state shows.
    void mark_synced(Machine& m) {
        ASSERT_TRUE(set_setting(m.db, "cloud.cursor", "42").ok());
        // A leftover error, so that a later sync that succeeds has something visible to clear.
        ASSERT_TRUE(set_setting(m.db, "cloud.last_error", "offline").ok());
    }
    size_t requests_to(const std::string& path) {
        size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise; the path must match exactly.
        for (const auto& r : service.requests()) n += r.path == path;
        return n;
    }

    // The framework builds a new fixture for each test, so accounts and the log of requests do not
    // carry over from one test to the next.
    CloudStandin service;
};

// ---------------------------------------------------------------------------
// Turning sync on

TEST_F(AccountTest, EnableSyncChoosesTheKeyByTheAccountTheCodeAndTheStoredKey) {
    const SyncKey mine = key_from(1), other = key_from(90);
    std::string mine_code = format_sync_key(mine);
    // Guards the table below: without an O in the code, the sloppy form would not test that a zero
    // is read as one.
    ASSERT_NE(mine_code.find('O'), std::string::npos) << "the typed code must exercise 0 for O";
    // What the machine holds before the call: no key, the account's key, a valid but different
    // one, or text that does not parse.
    enum class Stored { none, same, another, garbage };
    // One row is one starting state and its outcome. registered and state_kept are compared in
    // rows that succeed; rows with an error are checked for having changed nothing.
    struct Case {
        const char* name;
        bool account_has_mine;
        Stored stored;
        std::optional<std::string> code;
        const char* error;                  // nullptr: sync turns on
        // Left empty in the first row because that key is drawn during the call and cannot be
        // known beforehand.
        std::optional<SyncKey> registered;  // the key the account then holds
        // True for a success just where the account already had the key and this machine had it
        // stored. In the other successful rows the key is new to the account or to the machine, so
        // old progress says nothing about what the service holds under it.
        bool state_kept;                    // the sync progress stays
    };
    // A typed code is preferred to the stored key, and whichever is used must match the key the
    // account has, if it has one. The last row shows that the stored text is parsed even when a
    // correct code is typed, so an unreadable one stops the call.
    const Case cases[] = {
        {"first machine draws a key", false, Stored::none, std::nullopt, nullptr, std::nullopt, false},
        {"first machine keeps its stored key", false, Stored::same, std::nullopt, nullptr, mine, false},
        {"first machine takes the typed key over the stored", false, Stored::another, mine_code, nullptr, mine, false},
        {"later machine without a code", true, Stored::none, std::nullopt, "key_needed", mine, true},
        {"later machine with another stored key", true, Stored::another, std::nullopt, "key_needed", mine, true},
        {"later machine with the wrong code", true, Stored::none, format_sync_key(other), "wrong_key", mine, true},
        {"later machine with its stored key", true, Stored::same, std::nullopt, nullptr, mine, true},
        {"later machine types the code sloppily", true, Stored::another, sloppy(mine_code), nullptr, mine, false},
        {"a code that is no recovery code", true, Stored::none, std::string("not a code"), "invalid_key", mine, true},
        {"a stored text that is no key", true, Stored::garbage, mine_code, "invalid_key", mine, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share the service, so each gets its own account and machine; otherwise a key
        // registered in one row would decide the next.
        const std::string email = "case" + std::to_string(++n) + "@example.com";
        if (c.account_has_mine) register_key(mine, email);
        Machine m = at_service("m" + std::to_string(n));
        signed_in(m, email);
        std::optional<std::string> stored_text;
        if (c.stored == Stored::same) stored_text = format_sync_key(mine);
        if (c.stored == Stored::another) stored_text = format_sync_key(other);
        if (c.stored == Stored::garbage) stored_text = "garbage";
        if (stored_text) {
            ASSERT_TRUE(secret_set(m.db, SECRET_KEY, *stored_text).ok());
        }
        // Must come before the call, since the cursor afterwards tells whether the progress was
        // kept.
        mark_synced(m);

        auto status = enable_sync(m.db, c.code);

        if (c.error) {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().full_form(), c.error);
            EXPECT_EQ(secret(m, SECRET_KEY), stored_text) << "the stored key stays";
            EXPECT_EQ(setting(m, "cloud.enabled"), std::nullopt);
            EXPECT_EQ(setting(m, "cloud.cursor"), "42");
            // A rejected code must not replace the account's key, nor give a key to an account
            // that had none.
            EXPECT_EQ(service_key_id(email), c.account_has_mine ? sync_key_id(mine) : "");
            continue;
        }
        ASSERT_TRUE(status.ok()) << status.error().full_form();
        EXPECT_TRUE(status->enabled);
        EXPECT_TRUE(status->has_key);
        // mark_synced left "offline" here, so an empty value shows that this call cleared it.
        EXPECT_EQ(status->last_error, std::nullopt) << "the first sync ran";
        EXPECT_EQ(setting(m, "cloud.enabled"), "on");
        // A missing key becomes text that fails to parse, so the test reports it instead of
        // throwing.
        auto stored = parse_sync_key(secret(m, SECRET_KEY).value_or(""));
        ASSERT_TRUE(stored.ok());
        // Parsing and formatting again must give the same text. The row with the sloppy code
        // depends on this: what is stored is the tidy form, not what was typed.
        EXPECT_EQ(secret(m, SECRET_KEY), format_sync_key(*stored)) << "kept in its canonical form";
        if (c.registered) {
            EXPECT_EQ(format_sync_key(*stored), format_sync_key(*c.registered));
        }
        // Service and machine must hold the same key. For the first row this is the way to check a
        // key nobody knew in advance.
        EXPECT_EQ(service_key_id(email), sync_key_id(*stored));
        // The service's revisions are all below 42: a kept cursor stays, a
        // cleared one starts again from nothing.
        EXPECT_EQ(setting(m, "cloud.cursor") == "42", c.state_kept);
    }
}

TEST_F(AccountTest, ARegistrationThatFailsLeavesTheKeyStoredAndTheRetryRegistersTheSameKey) {
    // Storing the key first: had the service taken the key while the machine
    // lost it, every machine of the account would need a reset.
    Machine m = at_service("m");
    signed_in(m);
    // Answers one request to this path and is then used up, so the second attempt below reaches
    // the real handler.
    service.inject(Injection{"/v1/me/key", 500, R"({"error":"boom","message":"down for a moment"})"});
    auto failed = enable_sync(m.db, std::nullopt);
    ASSERT_FALSE(failed.ok());
    // The error is the code from the answer's "error" field; the readable message beside it is not
    // part of the text.
    EXPECT_EQ(failed.error().full_form(), "boom");
    const auto kept = secret(m, SECRET_KEY);
    ASSERT_TRUE(kept.has_value()) << "the drawn key is stored before it is registered";
    EXPECT_EQ(setting(m, "cloud.enabled"), std::nullopt);
    EXPECT_EQ(service_key_id(), "");

    auto retried = enable_sync(m.db, std::nullopt);
    ASSERT_TRUE(retried.ok()) << retried.error().full_form();
    // The retry finds the stored key and treats it as its own, like the row for a first machine
    // with a stored key. A second key would leave a recovery code already noted down without use.
    EXPECT_EQ(secret(m, SECRET_KEY), kept) << "no second key is drawn";
    EXPECT_EQ(service_key_id(), sync_key_id(parse_sync_key(*kept).value()));
}

TEST_F(AccountTest, EnableSyncSignedOutOrOfflineChangesNothing) {
    Machine out = at_service("out");
    auto no_token = enable_sync(out.db, std::nullopt);
    ASSERT_FALSE(no_token.ok());
    EXPECT_EQ(no_token.error().full_form(), "signed_out");
    EXPECT_TRUE(service.requests().empty()) << "no request without a token";

    Machine down = at_service("down", DOWN_URL);
    // The token need not be valid, because no service is there to judge it; it has to exist, or
    // the call would stop at signed_out.
    ASSERT_TRUE(secret_set(down.db, SECRET_TOKEN, "tok").ok());
    auto offline = enable_sync(down.db, std::nullopt);
    ASSERT_FALSE(offline.ok());
    EXPECT_EQ(offline.error().full_form(), "offline");
    // Whether the account already has a key is the service's to say, so while it cannot be reached
    // none is drawn.
    EXPECT_EQ(secret(down, SECRET_KEY), std::nullopt);
}

TEST_F(AccountTest, DisableKeepsTheKeyAndRecoveryCodeIsCanonical) {
    Machine m = at_service("m");
    auto none = recovery_code(m.db);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().full_form(), "no_key");
    const std::string code = format_sync_key(key_from(1));
    // Stored in the typed form to show two things: recovery_code parses and formats it again for
    // display, and disabling sync leaves the stored text as it was.
    ASSERT_TRUE(secret_set(m.db, SECRET_KEY, sloppy(code)).ok());
    EXPECT_EQ(recovery_code(m.db).value(), code);
    ASSERT_TRUE(disable_sync(m.db).ok());
    // Turning sync off writes "off", whereas signing out removes the setting.
    EXPECT_EQ(setting(m, "cloud.enabled"), "off");
    EXPECT_EQ(secret(m, SECRET_KEY), sloppy(code));
}

// ---------------------------------------------------------------------------
// Device sign-in

TEST_F(AccountTest, SignInPollsUntilTheLinkIsApprovedThenStoresTheToken) {
    Machine m = at_service("m");
    // Asks the service for a link and stores it, without opening a browser; sign_in_start is the
    // call that does both.
    auto link = start_sign_in_link(m.db);
    ASSERT_TRUE(link.ok()) << link.error().full_form();
    // Ten minutes are 600'000 ms; the bound leaves ten seconds for the test itself to run.
    EXPECT_GT(link->expires_at, now_unix_ms() + 590'000) << "the stand-in's links live ten minutes";
    auto pending = pending_sign_in(m.db);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->link_id, link->link_id);
    // The device name is the whole body of the request.
    EXPECT_EQ(service.requests().at(0).body, json({{"device_name", device_name()}}).dump());

    // Takes the machine's folder, not its open database. Waiting is false, being signed in is
    // true, and a link that has ended is an error, so a caller can poll until it gets something
    // other than false.
    auto waiting = sign_in_poll(m.dir);
    ASSERT_TRUE(waiting.ok()) << waiting.error().full_form();
    EXPECT_FALSE(*waiting);
    EXPECT_EQ(secret(m, SECRET_TOKEN), std::nullopt);

    ASSERT_TRUE(service.approve(link->link_id, {}, "ana@example.com"));
    auto approved = sign_in_poll(m.dir);
    ASSERT_TRUE(approved.ok()) << approved.error().full_form();
    EXPECT_TRUE(*approved);
    EXPECT_TRUE(secret(m, SECRET_TOKEN).has_value());
    // A used link is removed, so nothing is stored; an expired one leaves a marker instead, as the
    // next test shows.
    EXPECT_EQ(secret(m, SECRET_LINK), std::nullopt);
    EXPECT_EQ(setting(m, "cloud.email"), "ana@example.com");
    // After approval the poll also fetches the account and caches it, which lets a later status
    // show it without a request. The key id is null because sync has not been turned on.
    EXPECT_EQ(setting(m, "cloud.me"), R"({"email":"ana@example.com","sync":{"key_id":null,"items":0,"bytes":0}})");

    // Empties the log so that the check below covers the next poll alone.
    service.clear_requests();
    EXPECT_TRUE(sign_in_poll(m.dir).value()) << "signed in: true at once";
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountTest, AnExpiredLinkEndsTheSignIn) {
    Machine m = at_service("m");
    auto link = start_sign_in_link(m.db);
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(service.expire(link->link_id));
    auto first = sign_in_poll(m.dir);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().full_form(), "sign_in_expired");
    EXPECT_EQ(secret(m, SECRET_LINK), "") << "the service's word is kept as the empty text";

    // The end of the link is now known locally, so the second poll must give the same error
    // without asking again.
    service.clear_requests();
    auto second = sign_in_poll(m.dir);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().full_form(), "sign_in_expired");
    EXPECT_TRUE(service.requests().empty());

    // A link whose time ran out here is not polled either.
    SignIn old{"C", "https://x.example/l", link->link_id, link->secret, now_unix_ms() - 1};
    // Expired one millisecond ago by this machine's clock. The empty request log below shows that
    // the clock decides here, before the service is asked.
    ASSERT_TRUE(secret_set(m.db, SECRET_LINK, write_sign_in(old)).ok());
    EXPECT_EQ(pending_sign_in(m.db), std::nullopt);
    EXPECT_EQ(sign_in_poll(m.dir).error().full_form(), "sign_in_expired");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountTest, ApprovalForAnotherAccountClearsWhatBelongedToTheOld) {
    struct Case {
        const char* stored_email;
        const char* approved_email;
        // Whether the settings, the key and the sync progress stored for the earlier account are
        // expected to be gone.
        bool cleared;
    };
    const Case cases[] = {
        {"ana@example.com", "ana@example.com", false},
        {"ana@example.com", "bob@example.com", true},
        {"ana@example.com", "Ana@example.com", true},  // compared byte for byte
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stored_email) + " -> " + c.approved_email);
        Machine m = at_service("m" + std::to_string(++n));
        // No token is stored along with the rest: a machine that has one counts as signed in, and
        // the poll would return true without looking at the link.
        ASSERT_TRUE(set_setting(m.db, "cloud.email", c.stored_email).ok());
        ASSERT_TRUE(set_setting(m.db, "cloud.enabled", "on").ok());
        ASSERT_TRUE(set_setting(m.db, "cloud.me", R"({"email":"x","sync":{"key_id":"k","items":1,"bytes":2}})").ok());
        ASSERT_TRUE(secret_set(m.db, SECRET_KEY, format_sync_key(key)).ok());
        mark_synced(m);
        auto link = start_sign_in_link(m.db);
        ASSERT_TRUE(link.ok());
        // The account fetch after approval must not refill what is checked below.
        service.inject(Injection{"/v1/me", 503, R"({"error":"busy","message":"later"})"});
        ASSERT_TRUE(service.approve(link->link_id, {}, c.approved_email));
        // The poll succeeds although fetching the account fails with 503; the token is what makes
        // the sign-in complete, and the cached account can be filled later.
        ASSERT_TRUE(sign_in_poll(m.dir).value());

        // Comes with the approval, not from the account fetch, which has just failed.
        EXPECT_EQ(setting(m, "cloud.email"), c.approved_email);
        EXPECT_EQ(setting(m, "cloud.enabled").has_value(), !c.cleared);
        EXPECT_EQ(setting(m, "cloud.me").has_value(), !c.cleared);
        // A key kept across accounts would be taken for the new account's key when sync is turned
        // on.
        EXPECT_EQ(secret(m, SECRET_KEY).has_value(), !c.cleared);
        EXPECT_EQ(setting(m, "cloud.cursor").has_value(), !c.cleared);
        // The new token must outlast the clearing, in whichever order the two are done.
        EXPECT_TRUE(secret(m, SECRET_TOKEN).has_value());
    }
}

TEST_F(AccountTest, OnlyWebAddressesReachTheBrowserOpener) {
    struct Case {
        const char* url;
        bool opened;
    };
    // https is accepted for a named host, in upper or lower case; plain http just for this
    // machine's own addresses. In the row with the @, the part before it is user information and
    // the host is what follows. A leading dash would reach the opener as an option, and blanks or
    // line breaks have no place in an address.
    const Case cases[] = {
        {"https://cloud.noverra.app/link/ABCD", true},
        {"HTTPS://cloud.noverra.app/link", true},
        {"http://127.0.0.1:8080/link/X", true},
        {"http://localhost/link", true},
        {"http://[::1]:9/link", true},
        {"http://cloud.noverra.app/link", false},
        {"http://127.0.0.1@evil.example/", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"-https://cloud.noverra.app", false},
        {"--help", false},
        {"https://cloud.noverra.app/a b", false},
        {"https://cloud.noverra.app/\n--x", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Tests the check by itself, so no row starts a browser.
        auto checked = cloud_detail::check_sign_in_address(c.url);
        EXPECT_EQ(checked.ok(), c.opened);
        if (!c.opened) {
            EXPECT_THAT(checked.error().full_form(), HasSubstr("refusing to open the sign-in page"));
        }
    }
}

TEST_F(AccountTest, SignInStartOpensTheCheckedAddressAsOneArgumentWithoutAShell) {
    // A stand-in opener on PATH records exactly the arguments it was given.
    const auto bin = root / "bin";
    const auto seen = root / "opened.txt";
    // The script puts brackets around each argument, so an address split in two would show as
    // [a][b] instead of [ab].
    write_file(bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" + seen.string() +
                                     "'\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Placed first, so the lookup finds this opener before one installed on the system; the rest
    // of the path stays usable.
    env_.set("PATH", bin.string() + ":" + old_path);

    Machine m = at_service("m");
    auto prompt = sign_in_start(m.dir);
    ASSERT_TRUE(prompt.ok()) << prompt.error().full_form();
    // Read straight after the call, so the test relies on the opener having finished by the time
    // sign_in_start returns.
    EXPECT_EQ(read_file(seen), "[" + prompt->url + "]");
    EXPECT_THAT(prompt->url, HasSubstr("/link/" + prompt->code));

    // An address the service should never send: refused, the link still stored.
    std::filesystem::remove(seen);
    // The raw strings use the delimiter j because the text contains a closing parenthesis followed
    // by a quotation mark, which would end a plain raw string early.
    service.inject(Injection{"/v1/link/start", 200,
                             R"j({"code":"C1","url":"file:///etc/passwd;$(touch${IFS}/tmp/x)","link_id":"l",)j"
                             R"j("secret":"s","expires_in":60})j"});
    auto refused = sign_in_start(m.dir);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().full_form(), HasSubstr("only https: addresses are opened"));
    EXPECT_FALSE(std::filesystem::exists(seen));
    // The link is stored before its address is checked, so C1 has already replaced the earlier
    // link. The sign-in can still be completed by opening the page by hand.
    EXPECT_EQ(pending_sign_in(m.db)->code, "C1");
}

TEST_F(AccountTest, DeviceNameIsThePrettyHostNameElseTheHostName) {
    using cloud_detail::device_name_from;
    // The quotes around the value are removed and the escaped ones inside become plain quotes.
    EXPECT_EQ(device_name_from("PRETTY_HOSTNAME=\"Ana's \\\"Laptop\\\"\"\n", "ana-pc"), "Ana's \"Laptop\"");
    // A pretty name of blanks counts as missing, and the host name is trimmed of its blank and
    // line end.
    EXPECT_EQ(device_name_from("CHASSIS=laptop\nPRETTY_HOSTNAME=  \n", " ana-pc\n"), "ana-pc");
    EXPECT_EQ(device_name_from(std::nullopt, "\n"), "Mac");
    // The byte 0xff does not occur in valid UTF-8, so the text is not used, and without a host
    // name the fixed name remains.
    EXPECT_EQ(device_name_from(std::string_view("PRETTY_HOSTNAME=\xff"), std::nullopt), "Mac");
}

// ---------------------------------------------------------------------------
// Status

TEST_F(AccountTest, AFreshFolderGivesAllFourteenKeysInOrder) {
    Machine m = at_service("m");
    // The second argument asks for fresh account data from the service; false builds the status
    // from what is stored.
    auto status = build_cloud_status(m.db, true);
    ASSERT_TRUE(status.ok()) << status.error().full_form();
    // Compared as text, so the order of the keys counts and a value that is not known must appear
    // as null instead of being left out.
    EXPECT_EQ(cloud_status_json(*status).dump(),
              R"({"server":")" + service.url() +
                  R"(","signed_in":false,"email":null,"usage":null,"account_has_key":null,"enabled":false,)"
                  R"("has_key":false,"syncing":false,"last_sync_at":null,"last_report":null,"last_error":null,)"
                  R"("pending":null,"sign_in":null,"offline":false})");
    EXPECT_TRUE(service.requests().empty()) << "no token, no request";
}

TEST_F(AccountTest, StatusShowsTheAccountThePendingCountAndThePrompt) {
    Machine m = at_service("m");
    auto link = start_sign_in_link(m.db);
    ASSERT_TRUE(link.ok());
    auto waiting = build_cloud_status(m.db, false);
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(waiting->sign_in.has_value());
    // The prompt carries the code and the address for the user; the link id and its secret are not
    // passed on.
    EXPECT_EQ(cloud_status_json(*waiting)["sign_in"].dump(),
              json({{"code", link->code}, {"url", link->url}}).dump());

    // The link from above is still stored, so the missing prompt further down is due to the token,
    // not to a missing link.
    signed_in(m, "zoë@example.com");
    register_key(key, "zoë@example.com");
    ASSERT_TRUE(secret_set(m.db, SECRET_KEY, format_sync_key(key)).ok());
    // Not synced yet, which makes it the one pending item in both statuses below.
    idea(m, "m1", "first");
    auto cached = build_cloud_status(m.db, false);
    ASSERT_TRUE(cached.ok()) << cached.error().full_form();
    EXPECT_EQ(cached->usage.has_value(), false) << "nothing cached yet, nothing asked";
    EXPECT_EQ(cached->sign_in.has_value(), false) << "signed in: no prompt";
    EXPECT_EQ(cached->pending, 1u);

    auto live = build_cloud_status(m.db, true);
    ASSERT_TRUE(live.ok());
    EXPECT_EQ(live->email, "zoë@example.com");
    EXPECT_EQ(live->account_has_key, true);
    ASSERT_TRUE(live->usage.has_value());
    // Still 0 after the refresh: building a status asks about the account but does not upload what
    // is pending.
    EXPECT_EQ(live->usage->items, 0);
    EXPECT_EQ(live->pending, 1u) << "counted while the account was asked for";
    EXPECT_FALSE(live->offline);
    EXPECT_THAT(cloud_status_text(*live), HasSubstr("\"email\": \"zoë@example.com\",\n"));
}

TEST_F(AccountTest, RefreshAnsweredSignedOutSignsThisMachineOut) {
    Machine m = at_service("m");
    signed_in(m, "ana@example.com");
    ASSERT_TRUE(secret_set(m.db, SECRET_KEY, format_sync_key(key)).ok());
    ASSERT_TRUE(set_setting(m.db, "cloud.enabled", "on").ok());
    // Fills the cache first; without it, the missing usage below would prove nothing.
    ASSERT_TRUE(build_cloud_status(m.db, true).ok());  // caches the account
    mark_synced(m);
    // A 401 with this code means that the service no longer knows the device, and it ends the
    // sign-in here as well.
    service.inject(Injection{"/v1/me", 401, R"({"error":"signed_out","message":"revoked"})"});

    auto status = build_cloud_status(m.db, true);
    // The refusal is reported inside the status, not as an error of the call.
    ASSERT_TRUE(status.ok()) << status.error().full_form();
    EXPECT_FALSE(status->signed_in);
    // Set because the refresh brought no account data, even though the service did answer.
    EXPECT_TRUE(status->offline);
    EXPECT_FALSE(status->has_key);
    EXPECT_FALSE(status->enabled);
    EXPECT_EQ(status->usage.has_value(), false);
    EXPECT_EQ(status->pending, std::nullopt);
    EXPECT_EQ(status->last_error, std::nullopt);
    EXPECT_EQ(secret(m, SECRET_TOKEN), std::nullopt);
    EXPECT_EQ(setting(m, "cloud.email"), "ana@example.com") << "kept to notice a change of account";
}

TEST_F(AccountTest, AServiceThatIsDownGivesOfflineAndTheCachedAccount) {
    Machine m = at_service("m");
    signed_in(m);
    ASSERT_TRUE(build_cloud_status(m.db, true).ok());  // caches the account
    // The address changes after the cache was filled, so the first status succeeds and the second
    // cannot connect.
    ASSERT_TRUE(set_setting(m.db, "cloud.server", DOWN_URL).ok());
    auto status = build_cloud_status(m.db, true);
    ASSERT_TRUE(status.ok()) << status.error().full_form();
    EXPECT_TRUE(status->offline);
    // Unlike a 401, a service that cannot be reached says nothing about the token, so the machine
    // stays signed in.
    EXPECT_TRUE(status->signed_in);
    EXPECT_TRUE(status->usage.has_value()) << "from the cached record";
    EXPECT_EQ(status->server, DOWN_URL);
}

TEST_F(AccountTest, AStoredKeyThatDoesNotParseFailsTheStatus) {
    Machine m = at_service("m");
    ASSERT_TRUE(secret_set(m.db, SECRET_KEY, "garbage").ok());
    // No refresh and no token, and still an error: the stored key is parsed in any case, so a
    // damaged one is reported instead of being shown as no key.
    auto status = build_cloud_status(m.db, false);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().full_form(), "invalid_key");
}

// ---------------------------------------------------------------------------
// Signing out and deleting the account

TEST_F(AccountTest, SignOutTellsTheServiceWhenItCanAndForgetsTheAccountEitherWay) {
    for (const bool up : {true, false}) {
        SCOPED_TRACE(up ? "service up" : "service down");
        Machine m = at_service(up ? "up" : "down");
        signed_in(m, "ana@example.com");
        // Read before signing out, which erases it; it is needed below to ask the service whether
        // it still accepts the device.
        const std::string token = *secret(m, SECRET_TOKEN);
        ASSERT_TRUE(secret_set(m.db, SECRET_KEY, format_sync_key(key)).ok());
        ASSERT_TRUE(set_setting(m.db, "cloud.enabled", "on").ok());
        mark_synced(m);
        if (!up) {
            // Comes after signed_in, which needs the running service to get a token.
            ASSERT_TRUE(set_setting(m.db, "cloud.server", DOWN_URL).ok());
        }
        service.clear_requests();

        // Succeeds even when the service cannot be told; signing out locally must not depend on
        // the network.
        ASSERT_TRUE(cloud_sign_out_remote(m.db).ok());
        EXPECT_EQ(requests_to("/v1/device/sign-out"), up ? 1u : 0u);
        if (up) {
            CloudClient stale = cloud_client(service.url(), token);
            EXPECT_EQ(cloud_request(stale, HttpMethod::get, "/v1/me").error().full_form(), "signed_out")
                << "the service forgot the device";
        }
        for (auto k : {SECRET_TOKEN, SECRET_KEY}) EXPECT_EQ(secret(m, k), std::nullopt);
        EXPECT_EQ(setting(m, "cloud.enabled"), std::nullopt);
        EXPECT_EQ(setting(m, "cloud.cursor"), std::nullopt);
        // The address is the one thing kept, so that the next sign-in can tell whether the account
        // has changed.
        EXPECT_EQ(setting(m, "cloud.email"), "ana@example.com");
        // The second call finds no token and has nothing to do, which is not an error.
        EXPECT_TRUE(cloud_sign_out_remote(m.db).ok()) << "twice in a row";
    }
}

TEST_F(AccountTest, DeleteAccountSignsOutOnlyWhenTheServiceDeletedItOrForgotTheDevice) {
    enum class Service { up, down, forgot };
    struct Case {
        const char* name;
        Service service;
        const char* error;
        // False for a service that is down: the account still exists then, and token and key must
        // stay so that the deletion can be tried again.
        bool signed_out;
    };
    const Case cases[] = {
        {"deleted", Service::up, nullptr, true},
        {"service down", Service::down, "offline", false},
        {"token no longer valid", Service::forgot, "signed_out", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = "del" + std::to_string(++n) + "@example.com";
        Machine m = at_service("m" + std::to_string(n));
        signed_in(m, email);
        // Gives the account a key at the service, so that an empty key id afterwards means the
        // account is gone.
        register_key(key, email);
        ASSERT_TRUE(secret_set(m.db, SECRET_KEY, format_sync_key(key)).ok());
        if (c.service == Service::down) {
            ASSERT_TRUE(set_setting(m.db, "cloud.server", DOWN_URL).ok());
        }
        if (c.service == Service::forgot) {
            // A token the service does not know makes the service itself answer signed_out. The
            // last part of this test gets the same text without a request, because there is no
            // token at all.
            ASSERT_TRUE(secret_set(m.db, SECRET_TOKEN, "tok-unknown").ok());
        }

        auto deleted = delete_account(m.db);
        if (c.error) {
            ASSERT_FALSE(deleted.ok());
            EXPECT_EQ(deleted.error().full_form(), c.error);
        } else {
            ASSERT_TRUE(deleted.ok()) << deleted.error().full_form();
            EXPECT_EQ(service_key_id(email), "") << "the account is gone at the service";
        }
        // Token and key go or stay together; a machine left with just one of them would be half
        // signed in.
        EXPECT_EQ(secret(m, SECRET_TOKEN).has_value(), !c.signed_out);
        EXPECT_EQ(secret(m, SECRET_KEY).has_value(), !c.signed_out);
    }

    Machine out = at_service("out");
    service.clear_requests();
    auto no_token = delete_account(out.db);
    ASSERT_FALSE(no_token.ok());
    EXPECT_EQ(no_token.error().full_form(), "signed_out");
    EXPECT_TRUE(service.requests().empty());
}

}  // namespace
}  // namespace noverra::test
