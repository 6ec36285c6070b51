// Re-import on demand, the change marker the page polls, and the app's information.
#include <stdlib.h>

#include <string>
#include <vector>

#include "app/support/app_fixture.hpp"
#include "noverra/import.hpp"
#include "support/claude_gen.hpp"

namespace noverra::test {
namespace {

using HousekeepingTest = AppFixture;

TEST_F(HousekeepingTest, ChangeMarkerIsTheLatestEventAndIgnoresSettings) {
    // With no event in the store the marker is 0, not null.
    EXPECT_EQ(call_ok("change_marker"), 0);
    // Plain SQL writes no event, so the first one comes from the privacy command below.
    ASSERT_TRUE(db.exec("INSERT INTO projects (id, root, name, created_at) VALUES (1, '/work/a', 'a', 't')").ok());
    ASSERT_TRUE(call("set_project_private", {{"id", 1}, {"private", true}}).ok);
    int64_t last = *db.query_int("SELECT MAX(id) FROM events").value();
    EXPECT_GT(last, 0);
    EXPECT_EQ(call_ok("change_marker"), last);
    // Neither saving settings nor renaming a project logs an event, so a page that polls the
    // marker does not notice them.
    ASSERT_TRUE(call("save_settings", {{"settings", {{"briefing_chars", 900}, {"language", "en"}}}}).ok);
    ASSERT_TRUE(call("rename_project", {{"id", 1}, {"name", "b"}}).ok);
    EXPECT_EQ(call_ok("change_marker"), last);
    // Another process's change counts as well.
    ASSERT_TRUE(log_event(db, "created", {.memory_id = "m00000001"}).ok());
    EXPECT_EQ(call_ok("change_marker"), last + 1);
}

TEST_F(HousekeepingTest, RefreshImportAnswersTheSixCountsInOrder) {
    bench::ClaudeGenOptions o;
    o.projects = 3;
    o.transcripts = 12;
    o.memory_files = 5;
    o.small_total_bytes = 200 << 10;
    o.scratch_folders = 1;
    bench::ClaudeGenResult gen = bench::generate_claude_folder(claude, o);
    uint64_t chats = 0, real = 0;
    // Each flag adds 0 or 1. Scratch folders are left out of the expected number of projects.
    for (const auto& t : gen.transcripts) chats += t.is_chat;
    for (const auto& f : gen.folders) real += !f.scratch;
    // Updated and archived are fixed at 0 because both runs read the same untouched folder.
    // Comparing dumped text also checks the order of the six keys.
    auto summary = [](uint64_t projects, uint64_t added, uint64_t unchanged, uint64_t chat_count) {
        return Json{{"projects", projects}, {"added", added},         {"updated", 0},
                    {"archived", 0},        {"unchanged", unchanged}, {"chats", chat_count}}
            .dump();
    };
    EXPECT_EQ(call_ok("refresh_import").dump(), summary(real, gen.memory_files.size(), 0, chats));
    // The second run counts the same projects, but the memory files move from added to unchanged,
    // and chats falls to 0 because the transcripts were taken in by the first run.
    EXPECT_EQ(call_ok("refresh_import").dump(), summary(real, 0, gen.memory_files.size(), 0));
}

TEST_F(HousekeepingTest, AppInfoAnswersTheDataFolderOfTheEnvironmentAndTheVersion) {
    EXPECT_EQ(call_ok("app_info").dump(),
              Json({{"data_dir", data.string()}, {"version", NOVERRA_APP_VERSION}}).dump());

    // Resolved at the call, not from the open database.
    setenv("NOVERRA_HOME", (root / "elsewhere").c_str(), 1);
    EXPECT_EQ(call_ok("app_info")["data_dir"], (root / "elsewhere").string());
}

}  // namespace
}  // namespace noverra::test
