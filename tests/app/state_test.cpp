// The managed state: the data folder the commands open, the per-start key, events.
#include <unistd.h>

#include <set>

#include "app/support/app_fixture.hpp"
#include "state/start.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

// Uses the plain fixture, as the first test must create the app state itself, from a relative
// folder.
class StateTest : public NoverraTest {};

TEST_F(StateTest, DataDirIsTheAbsoluteFolderOfTheStoreWhenNoverraHomeIsRelative) {
    // The current folder belongs to the whole process, so it is put back for the tests that
    // follow.
    fs::path before = fs::current_path();
    fs::current_path(root);
    setenv("NOVERRA_HOME", "rel/data", 1);
    auto db = open_database(data_dir());
    ASSERT_TRUE(db.ok()) << db.error().full_form();
    auto app = app::make_app_state(std::move(db).value(), data_dir());
    // Changed back before the checks: a path still kept as relative would now point somewhere
    // else.
    fs::current_path(before);
    EXPECT_TRUE(app->data_dir.path.is_absolute());
    EXPECT_EQ(app->data_dir.path, root / "rel/data");
    EXPECT_TRUE(fs::exists(app->data_dir.path / "mnem.db"));
}

TEST_F(StateTest, DataDirFallsBackWhenTheStoreHasNoFile) {
    auto mem = Database::open(":memory:");
    ASSERT_TRUE(mem.ok());
    // A store in memory has no file to take the folder from, so the fallback comes back as given.
    EXPECT_EQ(app::derive_data_dir(*mem, "/fallback/dir"), "/fallback/dir");
}

TEST(InvokeKeyTest, TwentyZ85CharactersDrawnAfreshEachTime) {
    const std::string z85 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string key = app::new_invoke_key();
        // Z85 writes 4 bytes as 5 characters, so 20 characters carry 16 bytes.
        ASSERT_EQ(key.size(), 20u);
        for (char c : key) EXPECT_NE(z85.find(c), std::string::npos) << key;
        seen.insert(key);
    }
    // A set drops repeats, so 50 entries mean that no two keys were equal.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(EventsTest, EveryListenerGetsTheEventEvenWhenAnotherThrows) {
    app::Events events;
    std::vector<std::string> got;
    // Subscribed first, so that its exception comes before the second listener's turn when they
    // are called in order.
    events.subscribe([](const std::string&, const Json&) { throw std::runtime_error("window gone"); });
    events.subscribe([&](const std::string& e, const Json& p) { got.push_back(e + " " + p.dump()); });
    events.emit("plugin-updated", Json{{"installed", true}});
    events.emit("usage-updated", Json());
    EXPECT_EQ(got, (std::vector<std::string>{"plugin-updated {\"installed\":true}", "usage-updated null"}));
}

}  // namespace
}  // namespace noverra::test
