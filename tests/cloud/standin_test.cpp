// The stand-in cloud service serves the endpoints as the client relies on them:
// later tests of the sync and the sign-in stand on these facts.


#include "noverra/cloud.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace noverra::test {
namespace {

using json = nlohmann::json;

// Registration refuses the key_id "short" with bad_request, so these have 32 characters. Two
// different ones let a test tell a registered key from a changed one.
const std::string KEY_A(32, 'a');
const std::string KEY_B(32, 'b');

// gtest builds a new fixture object for each TEST_F, so the service is constructed with the test
// and destroyed after it. Devices, keys and items must therefore be set up inside the test that
// needs them. The helpers turn each answer, good or failed, into one json value that a single
// comparison can check.
class StandinTest : public ::testing::Test {
protected:
    CloudStandin service;

    // An empty token builds a client without one, as the link endpoints are called before sign-in.
    // A failed call comes back as {"failed": <error text>}, so a refusal is compared like any
    // other field. If a call succeeds where a refusal is expected, reading "failed" from the
    // returned object gives null and the comparison fails without a crash.
    json call(const std::string& token, const std::string& method, const std::string& path, json body = json::object()) {
        CloudClient c = cloud_client(service.url(), token.empty() ? std::nullopt : std::optional<std::string>(token));
        Result<json> r = [&]() -> Result<json> {
            // cloud_call already gives json, while cloud_request gives the body as text that has
            // to be parsed here. A body passed along with GET is ignored.
            if (method != "GET") return cloud_call(c, method, path, body);
            NV_TRY_ASSIGN(std::string text, cloud_request(c, HttpMethod::get, path));
            return json::parse(text);
        }();
        if (!r.ok()) return json{{"failed", r.error().full_form()}};
        return *r;
    }
    static json item(const std::string& id, int64_t ts, const std::string& payload = "p", bool deleted = false) {
        return {{"deleted", deleted}, {"id", id}, {"payload", payload}, {"ts", ts}};
    }
    // A braced list of item() results becomes a json array: the library reads a list as an object
    // only when every element is itself a pair that starts with a string.
    json push(const std::string& token, const std::string& key_id, json items) {
        return call(token, "POST", "/v1/sync/push", {{"items", items}, {"key_id", key_id}});
    }
    // since is the rev of the last item already seen, and 0 starts from the beginning. The default
    // limit of 500 appears in the request body that the injection test compares as text, so
    // changing it breaks that test.
    json pull(const std::string& token, int64_t since, int64_t limit = 500) {
        return call(token, "POST", "/v1/sync/pull", {{"limit", limit}, {"since", since}});
    }
};

TEST_F(StandinTest, LinkSignInPendingThenApprovedOnceThenExpired) {
    json start = call("", "POST", "/v1/link/start", {{"device_name", "laptop"}});
    for (const char* k : {"code", "url", "link_id", "secret"}) EXPECT_TRUE(start[k].is_string()) << k;
    EXPECT_GT(start["expires_in"].get<int64_t>(), 0);
    // The same body is polled before approval, after it and once more, so the three different
    // answers can only come from the state of the link.
    json poll_body = {{"link_id", start["link_id"]}, {"secret", start["secret"]}};

    EXPECT_EQ(call("", "POST", "/v1/link/poll", poll_body)["status"], "pending");
    // The wrong secret is tried while the link is still pending. It must not use the link up,
    // because the right secret is still approved further down.
    EXPECT_EQ(call("", "POST", "/v1/link/poll", {{"link_id", start["link_id"]}, {"secret", "wrong"}})["failed"],
              "bad_secret");
    ASSERT_TRUE(service.approve("", start["code"], "me@example.com"));
    json approved = call("", "POST", "/v1/link/poll", poll_body);
    EXPECT_EQ(approved["status"], "approved");
    EXPECT_EQ(approved["email"], "me@example.com");
    EXPECT_EQ(call(approved["token"], "GET", "/v1/me")["email"], "me@example.com");
    EXPECT_EQ(call("", "POST", "/v1/link/poll", poll_body)["failed"], "link_expired");

    // The first link has already been collected, so a second one is needed to show that
    // link_expired also comes from time running out.
    json other = call("", "POST", "/v1/link/start", {{"device_name", "desk"}});
    ASSERT_TRUE(service.expire());
    EXPECT_EQ(call("", "POST", "/v1/link/poll", {{"link_id", other["link_id"]}, {"secret", other["secret"]}})["failed"],
              "link_expired");
}

TEST_F(StandinTest, AccountKeyRegistrationSignOutAndDeletion) {
    const std::string token = service.add_device("a@example.com");
    EXPECT_EQ(call(token, "GET", "/v1/me"),
              json::parse(R"({"email":"a@example.com","sync":{"key_id":null,"items":0,"bytes":0}})"));
    EXPECT_EQ(call("bogus", "GET", "/v1/me")["failed"], "signed_out");
    EXPECT_EQ(call(token, "POST", "/v1/me/key", {{"key_id", "short"}})["failed"], "bad_request");
    EXPECT_EQ(call(token, "POST", "/v1/me/key", {{"key_id", KEY_A}}), json::object());
    // An account that has a key refuses another one, and the next check shows that the refused
    // call left KEY_A in place.
    EXPECT_EQ(call(token, "POST", "/v1/me/key", {{"key_id", KEY_B}})["failed"], "key_changed");
    EXPECT_EQ(call(token, "GET", "/v1/me")["sync"]["key_id"], KEY_A);

    // A second device of the same account signs out. Only its own token may stop working, since
    // the first token is still used to delete the account.
    const std::string second = service.add_device("a@example.com");
    EXPECT_EQ(call(second, "POST", "/v1/device/sign-out"), json::object());
    EXPECT_EQ(call(second, "GET", "/v1/me")["failed"], "signed_out");

    EXPECT_EQ(call(token, "DELETE", "/v1/me"), json::object());
    EXPECT_EQ(call(token, "GET", "/v1/me")["failed"], "signed_out");
    EXPECT_EQ(call("", "POST", "/v1/nothing")["failed"], "not_found");
}

TEST_F(StandinTest, PushChecksTheKeyAndRefusesOlderVersions) {
    const std::string token = service.add_device();
    EXPECT_EQ(push(token, KEY_A, {item("i1", 10)})["failed"], "no_key");
    call(token, "POST", "/v1/me/key", {{"key_id", KEY_A}});
    EXPECT_EQ(push(token, KEY_B, {item("i1", 10)})["failed"], "key_changed");

    json first = push(token, KEY_A, {item("i1", 10, "v1"), item("i2", 10)});
    ASSERT_EQ(first["accepted"].size(), 2u);
    const int64_t rev1 = first["accepted"][0]["rev"];
    EXPECT_GT(first["accepted"][1]["rev"].get<int64_t>(), rev1);

    // Compared with the stored versions, i1 goes from 10 to 9 and is older, so it is rejected
    // together with the stored payload and rev. i2 keeps the time 10, and an equal time is
    // accepted.
    json second = push(token, KEY_A, {item("i1", 9, "older"), item("i2", 10, "same time")});
    ASSERT_EQ(second["rejected"].size(), 1u);
    EXPECT_EQ(second["rejected"][0]["id"], "i1");
    EXPECT_EQ(second["rejected"][0]["payload"], "v1");
    EXPECT_EQ(second["rejected"][0]["rev"], rev1);
    ASSERT_EQ(second["accepted"].size(), 1u);
    EXPECT_EQ(second["accepted"][0]["id"], "i2");

    json too_many = json::array();
    for (int i = 0; i < 201; ++i) too_many.push_back(item(std::string("x").append(std::to_string(i)), 1));
    EXPECT_EQ(push(token, KEY_A, too_many)["failed"], "too_many_items");

    EXPECT_EQ(call(token, "POST", "/v1/sync/reset"), json::object());
    // A reset takes the registered key away as well as the items, so the account looks as it did
    // before its first registration.
    EXPECT_EQ(call(token, "GET", "/v1/me")["sync"], json::parse(R"({"key_id":null,"items":0,"bytes":0})"));
}

TEST_F(StandinTest, PullPagesByGlobalRevWithMoreAndOwnItemsByChoice) {
    const std::string mine = service.add_device("a@example.com", "mine");
    const std::string theirs = service.add_device("a@example.com", "theirs");
    const std::string stranger = service.add_device("b@example.com");
    call(mine, "POST", "/v1/me/key", {{"key_id", KEY_A}});
    // The stranger registers the same key id on purpose: its item has to stay apart because of the
    // account, not because of the key.
    call(stranger, "POST", "/v1/me/key", {{"key_id", KEY_A}});
    push(stranger, KEY_A, {item("s1", 1)});
    push(mine, KEY_A, {item("m1", 1), item("m2", 1)});
    push(theirs, KEY_A, {item("t1", 1), item("m1", 2, "replaced")});

    // The pushes wrote s1, m1, m2, t1 and m1 again, in that order. Without s1 and the replaced m1,
    // a page of two holds m2 and t1 with more set, and the rev of t1 is the cursor that leaves m1
    // for the second page.
    json page = pull(mine, 0, 2);
    ASSERT_EQ(page["items"].size(), 2u);
    EXPECT_TRUE(page["more"].get<bool>());
    const int64_t cursor = page["items"][1]["rev"];
    json rest = pull(mine, cursor, 2);
    EXPECT_FALSE(rest["more"].get<bool>());
    std::vector<std::string> ids;
    // Carried over from the first page to the second, so revs must also rise across the page
    // border.
    int64_t last_rev = 0;
    for (const auto& p : {page, rest})
        for (const auto& it : p["items"]) {
            ids.push_back(it["id"]);
            EXPECT_GT(it["rev"].get<int64_t>(), last_rev);
            last_rev = it["rev"];
        }
    // m1 was replaced by the other device and so comes after t1; s1 is another account's.
    EXPECT_EQ(ids, (std::vector<std::string>{"m2", "t1", "m1"}));
    EXPECT_EQ(rest["items"].back()["payload"], "replaced");

    // With own items left out, m2 disappears because this device wrote it last. m1 stays, since
    // its current version came from the other device.
    service.set_own_items_back(false);
    ids.clear();
    json own_left_out = pull(mine, 0);
    for (const auto& it : own_left_out["items"]) ids.push_back(it["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"t1", "m1"}));
}

TEST_F(StandinTest, InjectionAnswersTheNextMatchingCallOnlyAndRequestsAreKept) {
    const std::string token = service.add_device();
    service.inject({"/v1/sync/pull", 503, "down", "text/plain", 0});
    EXPECT_EQ(call(token, "GET", "/v1/me")["email"], "user@example.com");
    EXPECT_EQ(pull(token, 0)["failed"], "http_error");
    EXPECT_EQ(pull(token, 0)["items"], json::array());
    auto seen = service.requests();
    // The pull that got the injected 503 is kept like the others: /v1/me, the failed pull and the
    // good pull make three.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].path, "/v1/sync/pull");
    EXPECT_EQ(seen[1].body, R"({"limit":500,"since":0})");
    service.clear_requests();
    EXPECT_TRUE(service.requests().empty());
}

TEST(StandinProgramTest, PrintsItsAddressAndServesTheControlSurfaceOverHttp) {
    // The program is looked for in the folder of the running test binary, so the build has to
    // place both side by side. /proc/self/exe ties this test to Linux.
    StandinProcess standin(
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "noverra-cloud-standin").string());
    ASSERT_EQ(standin.url.rfind("http://127.0.0.1:", 0), 0u) << standin.url;
    {
        // Both clients live in this inner block, so they are gone before stop() is called.
        CloudClient control = cloud_client(standin.url, std::nullopt);
        auto device = cloud_call(control, "POST", "/_control/device", json{{"email", "p@example.com"}});
        ASSERT_TRUE(device.ok()) << device.error().full_form();
        const std::string token = (*device)["token"];
        CloudClient signed_in = cloud_client(standin.url, token);
        auto me = cloud_request(signed_in, HttpMethod::get, "/v1/me");
        ASSERT_TRUE(me.ok()) << me.error().full_form();
        EXPECT_EQ(json::parse(*me)["email"], "p@example.com");

        ASSERT_TRUE(
            cloud_call(control, "POST", "/_control/inject", json{{"status", 409}, {"body", R"({"error":"x"})"}}).ok());
        EXPECT_EQ(cloud_call(signed_in, "POST", "/v1/sync/reset").error().full_form(), "x");
        auto seen = cloud_request(control, HttpMethod::get, "/_control/requests");
        ASSERT_TRUE(seen.ok());
        json list = json::parse(*seen);
        // Two entries, for /v1/me and the reset that got the injected answer: calls to the
        // /_control paths are not listed.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0]["headers"]["authorization"], "Bearer " + token);
        auto state = cloud_request(control, HttpMethod::get, "/_control/state");
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(json::parse(*state)["accounts"][0]["email"], "p@example.com");
    }
    EXPECT_EQ(standin.stop(), 0);
}

}  // namespace
}  // namespace noverra::test
