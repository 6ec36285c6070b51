// Where the cloud secrets live: the store's status paths through an injected
// store, the settings table in db mode, and the real Secret Service.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "noverra/cloud.hpp"
#include "noverra/db.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

// A store that behaves like the Keychain: an add meets an existing item with
// "duplicate". Forced replies stand for the store's failures.
struct FakeStore {
    // Keyed by the full account text, such as "cloud.key@" plus the data folder, not by the bare
    // key, so tests index it through account().
    std::map<std::string, std::string> items;
    // While one of these is set, its operation returns it on every call and neither reads nor
    // changes `items`. It stays in force until the test assigns another.
    std::optional<SecretReply> lookup_reply, add_reply, remove_reply;
    // Operation names in call order, logged before a forced reply is considered, so a call that
    // fails is listed too.
    std::vector<std::string> calls;

    // The lambdas capture `this`: a backend must not outlive its FakeStore. Backends built by
    // separate calls share the same items, replies and log, which lets the fixture make a new one
    // per operation.
    SecretBackend backend() {
        SecretBackend b;
        b.lookup = [this](const std::string& account) {
            calls.push_back("lookup");
            if (lookup_reply) return *lookup_reply;
            auto it = items.find(account);
            // Absence has its own outcome. An item that holds empty text answers ok with empty
            // data, and secret_get has to keep the two apart.
            if (it == items.end()) return SecretReply{SecretOutcome::not_found, {}, {}, 0};
            return SecretReply{SecretOutcome::ok, it->second, {}, 0};
        };
        b.add = [this](const std::string& account, std::string_view data) {
            calls.push_back("add");
            if (add_reply) return *add_reply;
            // The existing item stays as it is; the new value gets in only if the caller goes on
            // to update.
            if (items.count(account)) return SecretReply{SecretOutcome::duplicate, {}, {}, 0};
            items[account] = std::string(data);
            return SecretReply{};
        };
        // Has no forced reply and does not check that the item exists, so an update without a
        // prior add would create it.
        b.update = [this](const std::string& account, std::string_view data) {
            calls.push_back("update");
            items[account] = std::string(data);
            return SecretReply{};
        };
        b.remove = [this](const std::string& account) {
            calls.push_back("remove");
            if (remove_reply) return *remove_reply;
            return SecretReply{items.erase(account) ? SecretOutcome::ok : SecretOutcome::not_found, {}, {}, 0};
        };
        return b;
    }
};

SecretReply failed(std::string message, int code = -25293) {
    return {SecretOutcome::failed, {}, std::move(message), code};
}

// Runs the secret functions against the fake store and a database in the test's own folder. The
// tests compare what the functions return with what then lies in `store` and in the settings
// table.
class SecretStoreTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        // Tests begin in store mode whatever the caller's environment says; those about db mode
        // set the variable themselves.
        env_.unset("NOVERRA_SECRETS");
        db_ = open_db();
    }

    // Reads the settings table directly, past the secret functions, so looking at a row cannot
    // trigger the move into the store.
    std::optional<std::string> row(std::string_view key) { return *get_setting(db_, key); }
    std::string account(std::string_view key) { return keychain_account(db_, key); }
    // The fake is handed over in db mode too, which is how a test can tell that the store was left
    // alone there.
    Result<std::optional<std::string>> get(std::string_view key) { return secret_get(db_, key, store.backend()); }
    Status set(std::string_view key, std::string_view value) { return secret_set(db_, key, value, store.backend()); }
    Status del(std::string_view key) { return secret_delete(db_, key, store.backend()); }

    FakeStore store;
    Database db_;

private:
    EnvGuard env_;
};

TEST_F(SecretStoreTest, DbModeOnlyForExactlyDb) {
    // nullopt stands for an unset variable and "" for one that is set but empty; both mean store
    // mode. The match is exact, with no trimming or case folding.
    const std::vector<std::pair<std::optional<std::string>, bool>> modes = {
        {std::nullopt, false}, {"db", true}, {"DB", false}, {"db ", false}, {" db", false}, {"", false}};
    for (const auto& [value, in_db] : modes) {
        if (value)
            setenv("NOVERRA_SECRETS", value->c_str(), 1);
        else
            unsetenv("NOVERRA_SECRETS");
        // Values from the previous round would blur the result: the item stored while the variable
        // was unset would still be counted in the "db" round, which expects 0.
        store.items.clear();
        ASSERT_TRUE(db_.execute("DELETE FROM settings").ok());
        const std::string label = value ? "'" + *value + "'" : "unset";

        EXPECT_EQ(secrets_in_db(), in_db) << label;
        ASSERT_TRUE(set(SECRET_TOKEN, "t1").ok()) << label;
        // The value must lie in exactly one place: in db mode a row and 0 items, otherwise no row
        // and 1 item.
        EXPECT_EQ(row(SECRET_TOKEN).has_value(), in_db) << label;
        EXPECT_EQ(store.items.count(account(SECRET_TOKEN)), in_db ? 0u : 1u) << label;
        EXPECT_EQ(*get(SECRET_TOKEN), std::optional<std::string>("t1")) << label;
    }
}

TEST_F(SecretStoreTest, AccountIsKeyAtTheDatabaseFolderAndDiffersBetweenFolders) {
    EXPECT_EQ(account("cloud.key"), "cloud.key@" + data.string());
    auto other = open_database(root / "other");
    ASSERT_TRUE(other.ok());
    // The folder is part of the account, so two data folders on one machine do not overwrite each
    // other's secrets.
    EXPECT_EQ(keychain_account(*other, "cloud.key"), "cloud.key@" + (root / "other").string());

    // A connection without a file falls back to the data folder.
    auto memory = Database::open(":memory:");
    ASSERT_TRUE(memory.ok());
    EXPECT_EQ(keychain_account(*memory, "cloud.token"), "cloud.token@" + data.string());
}

TEST_F(SecretStoreTest, ValueOnlyInSettingsMovesIntoTheStoreOnFirstRead) {
    // Written straight to the table, as a value saved in db mode would be. The store is empty, so
    // the read finds nothing there and turns to the row.
    ASSERT_TRUE(set_setting(db_, SECRET_KEY, "CODE").ok());
    auto v = get(SECRET_KEY);
    ASSERT_TRUE(v.ok()) << v.error().full_form();
    EXPECT_EQ(*v, std::optional<std::string>("CODE"));
    EXPECT_EQ(store.items[account(SECRET_KEY)], "CODE");
    EXPECT_FALSE(row(SECRET_KEY).has_value());
}

TEST_F(SecretStoreTest, FailedMoveIsNotReturnedAndLeavesTheRow) {
    ASSERT_TRUE(set_setting(db_, SECRET_KEY, "CODE").ok());
    // The lookup still answers not_found; only the add that would move the value fails.
    store.add_reply = failed("User interaction is not allowed.");
    auto v = get(SECRET_KEY);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().full_form(), "keychain: User interaction is not allowed.");
    // The row is the only copy at this point, so it may go only once the store has accepted the
    // value.
    EXPECT_EQ(row(SECRET_KEY), std::optional<std::string>("CODE"));
}

TEST_F(SecretStoreTest, StoredValueWinsOverARowUntilTheNextWriteClearsIt) {
    store.items[account(SECRET_TOKEN)] = "from store";
    ASSERT_TRUE(set_setting(db_, SECRET_TOKEN, "older").ok());
    // A hit in the store ends the read: the row is neither returned nor moved, nor is it removed,
    // as the next line shows.
    EXPECT_EQ(*get(SECRET_TOKEN), std::optional<std::string>("from store"));
    EXPECT_EQ(row(SECRET_TOKEN), std::optional<std::string>("older"));

    ASSERT_TRUE(set(SECRET_TOKEN, "newer").ok());
    EXPECT_FALSE(row(SECRET_TOKEN).has_value());

    // The set above cleared the row, so it is put back to show that a delete clears both places.
    ASSERT_TRUE(set_setting(db_, SECRET_TOKEN, "older").ok());
    ASSERT_TRUE(del(SECRET_TOKEN).ok());
    EXPECT_FALSE(row(SECRET_TOKEN).has_value());
    EXPECT_EQ(store.items.count(account(SECRET_TOKEN)), 0u);
}

TEST_F(SecretStoreTest, SecondSetUpdatesTheOneItem) {
    ASSERT_TRUE(set(SECRET_LINK, "first").ok());
    ASSERT_TRUE(set(SECRET_LINK, "second").ok());
    EXPECT_EQ(store.items.size(), 1u);
    EXPECT_EQ(store.items[account(SECRET_LINK)], "second");
    // Writing tries the add first, without a lookup. The first set is one "add"; the second meets
    // the duplicate and follows with "update".
    EXPECT_EQ(store.calls, (std::vector<std::string>{"add", "add", "update"}));
}

TEST_F(SecretStoreTest, EmptyItemReadsAsEmptyTextAndDeletingNothingSucceeds) {
    store.items[account(SECRET_LINK)] = "";
    EXPECT_EQ(*get(SECRET_LINK), std::optional<std::string>(""));
    EXPECT_TRUE(del(SECRET_KEY).ok());
    EXPECT_EQ(*get(SECRET_KEY), std::nullopt);
    // The same delete in db mode, where there is no row to remove either.
    setenv("NOVERRA_SECRETS", "db", 1);
    EXPECT_TRUE(del(SECRET_KEY).ok());
}

TEST_F(SecretStoreTest, StoreFailuresBecomeKeychainErrorsWithoutTouchingSettings) {
    // This row is the bait: a read that fell back to the table would return "row" instead of the
    // error.
    ASSERT_TRUE(set_setting(db_, SECRET_TOKEN, "row").ok());
    struct Case {
        const char* what;
        SecretReply reply;
        std::string wanted;
    };
    // The store's message is used when there is one, the code only when the message is empty, and
    // no_data has a fixed text of its own.
    const std::vector<Case> cases = {
        {"store's message", failed("The name org.freedesktop.secrets was not provided"),
         "keychain: The name org.freedesktop.secrets was not provided"},
        {"no message", failed("", -25308), "keychain: error code -25308"},
        {"success without data", {SecretOutcome::no_data, {}, {}, 0}, "keychain: the secret store returned no data"},
    };
    for (const auto& c : cases) {
        store.lookup_reply = c.reply;
        store.calls.clear();
        auto v = get(SECRET_TOKEN);
        ASSERT_FALSE(v.ok()) << c.what;
        EXPECT_EQ(v.error().full_form(), c.wanted) << c.what;
        // Not a silent fall-back to the clear-text row.
        EXPECT_EQ(store.calls, (std::vector<std::string>{"lookup"})) << c.what;
        EXPECT_EQ(row(SECRET_TOKEN), std::optional<std::string>("row")) << c.what;
    }

    // lookup_reply still holds the loop's last failure, yet the error expected is "denied": a
    // write does not depend on a lookup.
    store.add_reply = failed("denied");
    auto st = set(SECRET_TOKEN, "new");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full_form(), "keychain: denied");
    // A write clears the row only after the store took the new value, so a refused write loses
    // nothing. Deleting goes the other way round.
    EXPECT_EQ(row(SECRET_TOKEN), std::optional<std::string>("row"));

    // Deleting clears the row before the store is asked.
    store.remove_reply = failed("locked");
    st = del(SECRET_TOKEN);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full_form(), "keychain: locked");
    EXPECT_FALSE(row(SECRET_TOKEN).has_value());
}

TEST_F(SecretStoreTest, StoredBytesThatAreNotUtf8FailTheRead) {
    // The length is given so that exactly three bytes are stored; the byte 0xff cannot occur in
    // valid UTF-8.
    store.items[account(SECRET_KEY)] = std::string("ab\xff", 3);
    auto v = get(SECRET_KEY);
    ASSERT_FALSE(v.ok());
    EXPECT_NE(v.error().full_form().find("not valid UTF-8"), std::string::npos);
}

TEST_F(SecretStoreTest, StoreValueIsNotSeenInDbModeAndDbValueMovesLater) {
    store.items[account(SECRET_TOKEN)] = "in store";
    setenv("NOVERRA_SECRETS", "db", 1);
    // nullopt although the store has an item: db mode reads the table alone.
    EXPECT_EQ(*get(SECRET_TOKEN), std::nullopt);
    ASSERT_TRUE(set(SECRET_KEY, "db value").ok());
    // Back in store mode, the row written in db mode counts as a leftover, and the next read moves
    // it.
    unsetenv("NOVERRA_SECRETS");
    EXPECT_EQ(*get(SECRET_KEY), std::optional<std::string>("db value"));
    EXPECT_EQ(store.items[account(SECRET_KEY)], "db value");
    EXPECT_FALSE(row(SECRET_KEY).has_value());
}

TEST_F(SecretStoreTest, DeleteSettingsPairRemovesBothAndCountsThem) {
    ASSERT_TRUE(set_setting(db_, "cloud.enabled", "on").ok());
    ASSERT_TRUE(set_setting(db_, "cloud.me", "{}").ok());
    ASSERT_TRUE(set_setting(db_, "cloud.email", "a@b").ok());
    // The result is the number of rows removed: 2 at first, 0 when repeated, which is no error.
    // Keys match whole, so "cloud.email" stays.
    EXPECT_EQ(*delete_settings_pair(db_, "cloud.enabled", "cloud.me"), 2);
    EXPECT_EQ(*delete_settings_pair(db_, "cloud.enabled", "cloud.me"), 0);
    EXPECT_EQ(row("cloud.email"), std::optional<std::string>("a@b"));
}

// Keeps only the permission bits, dropping the file type, so folders and files compare with plain
// octal values. If stat fails, the expectation fails and the result is 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST_F(SecretStoreTest, DbModeKeepsTheDataFolderAndDatabaseToTheUser) {
    // The token and the sync key lie in mnem.db in db mode: a umask that lets
    // others read new files must not let them read these.
    const mode_t old_mask = ::umask(022);
    setenv("NOVERRA_SECRETS", "db", 1);
    // Neither level exists yet, so opening the database has to create both, and the parent shows
    // what the umask alone gives: 0777 without 022 is 0755.
    const fs::path fresh = root / "fresh/data";
    {
        auto db = open_database(fresh);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(secret_set(*db, SECRET_TOKEN, "t", store.backend()).ok());
    }
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(mode_of(root / "fresh"), 0755u);  // only the data folder itself
    EXPECT_EQ(mode_of(fresh / "mnem.db"), 0600u);

    // A database made before, without the variable, is narrowed at the first secret.
    unsetenv("NOVERRA_SECRETS");
    const fs::path older = root / "older";
    {
        auto db = open_database(older);
        ASSERT_TRUE(db.ok());
        // The starting point for the narrowing: without the variable, others can read the new
        // file.
        EXPECT_EQ(mode_of(older / "mnem.db"), 0644u);
        // Switched while the connection is open, so the narrowing has to work on a database
        // already in use.
        setenv("NOVERRA_SECRETS", "db", 1);
        // An ordinary write first, so that a write-ahead log, if the database uses one, can
        // already exist when the secret is stored.
        ASSERT_TRUE(db->execute("INSERT INTO settings (key, value) VALUES ('x', 'y')").ok());
        ASSERT_TRUE(secret_set(*db, SECRET_KEY, "k", store.backend()).ok());
        EXPECT_EQ(mode_of(older / "mnem.db"), 0600u);
        // Checked while the connection is open, since SQLite normally removes this file at the
        // last close. It can hold freshly written pages, the secret among them, so it needs the
        // same mode.
        if (fs::exists(older / "mnem.db-wal")) {
            EXPECT_EQ(mode_of(older / "mnem.db-wal"), 0600u);
        }
    }
    ::umask(old_mask);
}

// ---------------------------------------------------------------------------
// The real Secret Service: gnome-keyring's daemon in a private D-Bus session.
// The outer test runs this same program inside that session (or, for the
// missing service, in a session-less environment) with only the inner test.

RunResult run_inner(const std::string& test, bool with_keyring, const fs::path& home) {
    char runtime[] = "/tmp/nv-keyring-XXXXXX";  // short: the daemon's socket path has a length limit
    // mkdtemp replaces the X's in place, so from here on `runtime` holds the real folder name.
    EXPECT_NE(::mkdtemp(runtime), nullptr);
    RunOptions o;
    if (with_keyring) o.argv.push_back(NOVERRA_KEYRING_WRAPPER);
    // Resolved here, in the parent: handed on as a link, it would name whichever process opened
    // it, such as the wrapper.
    o.argv.push_back(fs::read_symlink("/proc/self/exe").string());
    o.argv.push_back("--gtest_filter=SecretServiceTest.DISABLED_" + test);
    // Without this flag GoogleTest skips DISABLED_ tests even when the filter names them.
    o.argv.push_back("--gtest_also_run_disabled_tests");
    if (const char* p = std::getenv("PATH")) o.env["PATH"] = p;
    for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(k)) o.env[k] = v;
    // Under the leak checker: what GLib keeps for the whole process is not a leak.
    std::string& lsan = o.env["LSAN_OPTIONS"];
    // Appended, so options taken from the caller stay in force: "a=1" becomes
    // "a=1:suppressions=...", and an empty value gets no leading colon.
    lsan += std::string(lsan.empty() ? "" : ":") + "suppressions=" + NOVERRA_SOURCE_DIR + "/tests/cloud/lsan-glib.supp";
    o.env["HOME"] = home.string();
    o.env["XDG_DATA_HOME"] = (home / ".local/share").string();
    o.env["XDG_RUNTIME_DIR"] = runtime;
    // Names a socket that does not exist in the new folder, so connecting fails at once; with no
    // address set, the client library might find or start a bus itself.
    if (!with_keyring) o.env["DBUS_SESSION_BUS_ADDRESS"] = std::string("unix:path=") + runtime + "/no-bus";
    o.kill_after_ms = 60'000;
    RunResult r = run_process(o);
    std::error_code ec;
    // The error_code form does not throw, so a failed clean-up cannot replace the inner run's
    // result.
    fs::remove_all(runtime, ec);
    return r;
}

// The suite name is also part of the filter in run_inner; renaming one without the other leaves
// the inner run with no test.
class SecretServiceTest : public NoverraTest {};

TEST_F(SecretServiceTest, RealServiceSetGetReplaceDeleteAndMove) {
    RunResult r = run_inner("InsideKeyring", true, home);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Exit status 0 is not enough: a filter that matches nothing also exits with 0. The summary
    // proves that the one inner test ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(SecretServiceTest, MissingServiceIsAnErrorNeverClearText) {
    RunResult r = run_inner("WithoutService", false, home);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Disabled so that a normal run skips it: it needs the keyring session that run_inner sets up.
TEST_F(SecretServiceTest, DISABLED_InsideKeyring) {
    unsetenv("NOVERRA_SECRETS");
    Database db = open_db();
    const SecretBackend& service = secret_service_backend();

    EXPECT_EQ(*secret_get(db, SECRET_TOKEN), std::nullopt);
    ASSERT_TRUE(secret_set(db, SECRET_TOKEN, "first").ok());
    EXPECT_EQ(*secret_get(db, SECRET_TOKEN), std::optional<std::string>("first"));
    ASSERT_TRUE(secret_set(db, SECRET_TOKEN, "second").ok());
    EXPECT_EQ(*secret_get(db, SECRET_TOKEN), std::optional<std::string>("second"));

    // One item, under the account the store is asked for.
    SecretReply item = service.lookup(keychain_account(db, SECRET_TOKEN));
    EXPECT_EQ(item.outcome, SecretOutcome::ok);
    EXPECT_EQ(item.data, "second");
    // Another data folder's item is another item.
    auto other = open_database(root / "other");
    ASSERT_TRUE(other.ok());
    // Same key, different folder, therefore a different account: the item stored for `db` must not
    // show up here.
    EXPECT_EQ(*secret_get(*other, SECRET_TOKEN), std::nullopt);

    ASSERT_TRUE(secret_delete(db, SECRET_TOKEN).ok());
    EXPECT_EQ(*secret_get(db, SECRET_TOKEN), std::nullopt);
    EXPECT_TRUE(secret_delete(db, SECRET_TOKEN).ok());

    // A value left in the settings moves into the Secret Service.
    ASSERT_TRUE(set_setting(db, SECRET_KEY, "RECOVERY-CODE").ok());
    EXPECT_EQ(*secret_get(db, SECRET_KEY), std::optional<std::string>("RECOVERY-CODE"));
    EXPECT_FALSE(get_setting(db, SECRET_KEY)->has_value());
    // Asked of the service directly, since secret_get alone could not tell a moved value from one
    // still read out of the table.
    EXPECT_EQ(service.lookup(keychain_account(db, SECRET_KEY)).data, "RECOVERY-CODE");

    // An empty value stays an empty value.
    ASSERT_TRUE(secret_set(db, SECRET_LINK, "").ok());
    EXPECT_EQ(*secret_get(db, SECRET_LINK), std::optional<std::string>(""));
}

TEST_F(SecretServiceTest, DISABLED_WithoutService) {
    unsetenv("NOVERRA_SECRETS");
    Database db = open_db();
    ASSERT_TRUE(set_setting(db, SECRET_TOKEN, "clear text").ok());
    auto v = secret_get(db, SECRET_TOKEN);
    ASSERT_FALSE(v.ok());
    // rfind with position 0 tests for a prefix. The rest of the text comes from the system's
    // libraries and is left open.
    EXPECT_EQ(v.error().full_form().rfind("keychain: ", 0), 0u) << v.error().full_form();
    auto st = secret_set(db, SECRET_KEY, "code");
    ASSERT_FALSE(st.ok());
    // The failed write must not end up in the settings table as a substitute for the store.
    EXPECT_FALSE(get_setting(db, SECRET_KEY)->has_value());
    // The failed read neither returned this row nor removed it, so the value can still move once a
    // service is there.
    EXPECT_EQ(*get_setting(db, SECRET_TOKEN), std::optional<std::string>("clear text"));
}

}  // namespace
}  // namespace noverra::test
