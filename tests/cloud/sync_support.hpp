// Machines for the sync tests: each is its own data folder with its own store,
// signed in to one stand-in service with one sync key.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "noverra/cloud.hpp"
#include "noverra/db.hpp"
#include "noverra/sync.hpp"
#include "standin.hpp"
#include "support/fixture.hpp"

namespace noverra::test {

// One signed-in or unsigned computer: its own folder and the open store inside it. Two machines
// share nothing on disk as long as their names differ.
struct Machine {
    std::filesystem::path dir;
    Database db;
};

// Fixture for tests that sync several machines. The usual order is machine(), then sign_in(), then
// rows through project() and idea(), then sync().
class SyncTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        env_.set("NOVERRA_SECRETS", "db");
        env_.unset("NOVERRA_CLOUD_URL");
        key = SyncKey{};
        // A fixed pattern (1, 8, 15, ...) gives the same key in each run, and every machine signed
        // in by this fixture holds it.
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    Machine machine(const std::string& name) {
        Machine m{root / name, {}};
        auto db = open_database(m.dir);
        EXPECT_TRUE(db.ok()) << db.error().full_form();
        m.db = std::move(db).value();
        return m;
    }

    // Sets the account's key on the service and signs the machine in.
    void sign_in(Machine& m, CloudStandin& service) {
        // A token is asked for on each call, while the key is shared, so machines differ by token
        // alone.
        const std::string token = service.add_device();
        CloudClient c = cloud_client(service.url(), token);
        // The service is sent the key's id; the key itself goes just into the machine's own store
        // below.
        nlohmann::json body = {{"key_id", sync_key_id(key)}};
        ASSERT_TRUE(cloud_call(c, "POST", "/v1/me/key", body).ok());
        ASSERT_TRUE(set_setting(m.db, "cloud.server", service.url()).ok());
        ASSERT_TRUE(secret_set(m.db, SECRET_TOKEN, token).ok());
        ASSERT_TRUE(secret_set(m.db, SECRET_KEY, format_sync_key(key)).ok());
    }

    // A failed sync is recorded and yields an empty Report, so the test runs on to its other
    // checks.
    Report sync(Machine& m) {
        auto r = sync_now(m.db);
        EXPECT_TRUE(r.ok()) << r.error().full_form();
        return r.ok() ? r.value() : Report{};
    }

    int64_t project(Machine& m, const std::string& rel) {
        auto id = ensure_project(m.db, home / rel);
        EXPECT_TRUE(id.ok());
        return id.ok() ? id.value() : 0;
    }

    // Writes the row directly, so the test picks the id. The scope follows from pid: "project"
    // when one is given, otherwise "global".
    void idea(Machine& m, const std::string& id, const std::string& name, std::optional<int64_t> pid = std::nullopt,
              const std::string& author = "user", std::optional<std::string> source = std::nullopt) {
        auto st = m.db.execute(
            "INSERT INTO memories (id, name, description, body, type, scope, project_id, status, author, "
            "source_path, created_at, updated_at) VALUES (?1, ?2, 'd', 'b', 'user', ?3, ?4, 'new', ?5, ?6, "
            "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
            id, name, pid ? "project" : "global", pid, author, source);
        ASSERT_TRUE(st.ok()) << st.error().full_form();
    }

    std::optional<std::string> text(Machine& m, const std::string& sql, const std::string& arg) {
        auto v = m.db.query_text(sql, arg);
        EXPECT_TRUE(v.ok()) << v.error().full_form();
        return v.ok() ? v.value() : std::nullopt;
    }
    // Returns -1 on failure, a value no COUNT can give.
    int64_t count(Machine& m, const std::string& sql) {
        auto v = m.db.query_int(sql);
        EXPECT_TRUE(v.ok()) << v.error().full_form();
        return v.ok() && v.value() ? *v.value() : -1;
    }

    SyncKey key{};

protected:
    EnvGuard env_;
};

}  // namespace noverra::test
