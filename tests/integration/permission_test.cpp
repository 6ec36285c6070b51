// The tool permission in Claude Code's settings.json: added once, removed fully,
// refused for files of another shape, never lost or torn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "claude_fixture.hpp"
#include "integration/integration.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using app::set_tools_permission;

// Compared byte for byte, so the two-space indentation and the final line break are part of what
// is checked.
constexpr const char* kOnlyEntry =
    "{\n  \"permissions\": {\n    \"allow\": [\n      \"mcp__plugin_noverra_mnem__*\"\n    ]\n  }\n}\n";

// Each test writes a settings.json, or leaves it out, calls set_tools_permission and then compares
// the bytes of the file, the backup beside it and the names in the folder. The paths are built
// from the fixture's claude folder, so a test that moves CLAUDE_CONFIG_DIR must build its own.
class PermissionTest : public ClaudeTest {
protected:
    fs::path settings() const { return claude / "settings.json"; }
    fs::path backup() const { return claude / "settings.json.noverra-backup"; }
    // Sorted because directory iteration has no fixed order. Comparing the whole list also catches
    // a forgotten temporary file, which a check for single names would miss.
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(claude)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(PermissionTest, NoFileAndAllowCreatesOnlyTheEntryWithoutBackup) {
    ASSERT_TRUE(set_tools_permission(true));
    EXPECT_EQ(read_file(settings()), kOnlyEntry);
    EXPECT_EQ(folder(), std::vector<std::string>{"settings.json"});
}

TEST_F(PermissionTest, NoFileAndRemoveCreatesNothing) {
    // Removing from a missing file is a success, not an error, and must not leave an empty
    // settings file behind.
    ASSERT_TRUE(set_tools_permission(false));
    EXPECT_TRUE(folder().empty());
}

TEST_F(PermissionTest, AConfigFolderThatDoesNotExistYetIsCreated) {
    // The test creates neither of these two folders, so the call has to make the parent as well as
    // the config folder itself.
    fs::path dir = root / "elsewhere/claude-config";
    setenv("CLAUDE_CONFIG_DIR", dir.c_str(), 1);
    ASSERT_TRUE(set_tools_permission(true));
    EXPECT_EQ(read_file(dir / "settings.json"), kOnlyEntry);
}

TEST_F(PermissionTest, ABlankFileCountsAsEmptyAndIsBackedUp) {
    // Whitespace alone is not valid JSON, so this needs its own case ahead of the parser. The
    // backup still gets the original three characters, not an empty object.
    write_file(settings(), " \n\t");
    ASSERT_TRUE(set_tools_permission(true));
    EXPECT_EQ(read_file(settings()), kOnlyEntry);
    EXPECT_EQ(read_file(backup()), " \n\t");
}

TEST_F(PermissionTest, AddingKeepsEverythingElseSortedWithTwoSpaces) {
    // Object keys come out sorted (env, n, permissions, theme), but list order has to survive: the
    // new entry goes after Read and Bash(git:*). The é must stay as it is rather than become an
    // escape sequence.
    write_file(settings(),
               R"j({"theme":"dark","permissions":{"deny":["Bash(rm:*)"],"allow":["Read","Bash(git:*)"]},"env":{"Z":"1","A":"é"},"n":1.5})j");
    ASSERT_TRUE(set_tools_permission(true));
    EXPECT_EQ(read_file(settings()), R"j({
  "env": {
    "A": "é",
    "Z": "1"
  },
  "n": 1.5,
  "permissions": {
    "allow": [
      "Read",
      "Bash(git:*)",
      "mcp__plugin_noverra_mnem__*"
    ],
    "deny": [
      "Bash(rm:*)"
    ]
  },
  "theme": "dark"
}
)j");
}

TEST_F(PermissionTest, RemovingTakesEveryCopyAndKeepsTheOtherEntriesInOrder) {
    // The entry stands at positions 0 and 3, so stopping at the first match would leave one
    // behind. The number 7 checks that list members that are not strings are passed over and kept.
    write_file(settings(),
               R"({"permissions":{"allow":["mcp__plugin_noverra_mnem__*","Read",7,"mcp__plugin_noverra_mnem__*","Write"]}})");
    ASSERT_TRUE(set_tools_permission(false));
    EXPECT_EQ(read_file(settings()), "{\n  \"permissions\": {\n    \"allow\": [\n      \"Read\",\n      7,\n      \"Write\"\n    ]\n  }\n}\n");
}

// Nothing to change means nothing written: not the file, its time or a backup.
TEST_F(PermissionTest, NoChangeWritesNothing) {
    struct Case {
        const char* text;
        bool allow;
    };
    // One case adds an entry that is already there, and two remove one that is not, with and
    // without a permissions object. All texts are on one line, unlike the formatted output, so
    // even a rewrite with equal content would show.
    for (const Case& c : {Case{R"({"permissions": {"allow": ["mcp__plugin_noverra_mnem__*"]}})", true},
                          Case{R"({"theme": "dark"})", false},
                          Case{R"({"permissions": {"allow": ["Read"]}})", false}}) {
        SCOPED_TRACE(c.text);
        write_file(settings(), c.text);
        struct stat before {};
        ::stat(settings().c_str(), &before);
        ASSERT_TRUE(set_tools_permission(c.allow));
        struct stat after {};
        ::stat(settings().c_str(), &after);
        EXPECT_EQ(read_file(settings()), c.text);
        // A replacement by rename would give the path another inode, while a rewrite in place
        // would keep the inode and move the modification time. The two checks together cover both
        // ways of writing.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        EXPECT_FALSE(fs::exists(backup()));
    }
}

TEST_F(PermissionTest, FilesOfAnotherShapeAreRefusedAndLeftAlone) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"[]", "settings.json is not a JSON object"},
        {"\"text\"", "settings.json is not a JSON object"},
        {R"({"permissions": "all"})", "permissions is not an object"},
        {R"({"permissions": ["Read"]})", "permissions is not an object"},
        {R"({"permissions": null})", "permissions is not an object"},
        {R"({"permissions": {"allow": "Read"}})", "permissions.allow is not a list"},
        {R"({"permissions": {"allow": null}})", "permissions.allow is not a list"},
        {R"({"permissions": {"allow": ["Read",]}})", settings().string() + " is not valid JSON; not touching it"},
        {"{\"a\": 1} trailing", settings().string() + " is not valid JSON; not touching it"},
    };
    // Removal must refuse the same shapes as adding, although it could claim there is nothing to
    // remove. Nine texts in two directions give 18 runs.
    for (const auto& c : cases)
        for (bool allow : {true, false}) {
            SCOPED_TRACE(c.text + (allow ? " add" : " remove"));
            write_file(settings(), c.text);
            auto r = set_tools_permission(allow);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().short_form(), c.message);
            EXPECT_EQ(read_file(settings()), c.text);
            EXPECT_EQ(folder(), std::vector<std::string>{"settings.json"});
        }
}

// Each change first copies the file as it was, replacing the older copy.
TEST_F(PermissionTest, TheBackupHoldsTheFileFromJustBeforeTheLatestChange) {
    write_file(settings(), R"({"theme":"dark"})");
    ASSERT_TRUE(set_tools_permission(true));
    EXPECT_EQ(read_file(backup()), R"({"theme":"dark"})");
    // Read before the removal, because that call replaces both the settings file and the backup.
    // Afterwards the backup must hold this text, no longer the first one.
    std::string with_entry = read_file(settings());
    ASSERT_TRUE(set_tools_permission(false));
    EXPECT_EQ(read_file(backup()), with_entry);
}

// A settings file that exists but cannot be read is the user's whole Claude Code
// configuration: taking it for an empty one would overwrite it with one entry.
TEST_F(PermissionTest, AFileThatCannotBeReadFailsAndKeepsTheUsersConfiguration) {
    // In UTF-8 the byte e9 starts a three-byte sequence, but a quote follows it here, so the text
    // cannot be decoded.
    std::string latin1 = "{\"theme\": \"caf\xe9\"}";  // not UTF-8
    write_file(settings(), latin1);
    auto r = set_tools_permission(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().short_form(), "reading " + settings().string());
    EXPECT_EQ(read_file(settings()), latin1);
    EXPECT_EQ(folder(), std::vector<std::string>{"settings.json"});

    // The file has to go first, since a folder cannot be created under a name that a file still
    // holds.
    fs::remove(settings());
    fs::create_directories(settings());  // read fails with "Is a directory"
    r = set_tools_permission(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().short_form(), "reading " + settings().string());
    EXPECT_TRUE(fs::is_directory(settings()));
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(PermissionTest, AFileWithoutReadPermissionFailsAndKeepsTheUsersConfiguration) {
    // Root is not bound by the file mode, so the read would succeed and the expected failure would
    // not come.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    write_file(settings(), R"({"theme":"dark"})");
    fs::permissions(settings(), fs::perms::none);
    auto r = set_tools_permission(true);
    // Restored before the first assertion: ASSERT_FALSE leaves the test at once when it fails, and
    // read_file below needs the read permission back.
    fs::permissions(settings(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(settings()), R"({"theme":"dark"})");
    EXPECT_FALSE(fs::exists(backup()));
}

// The new text goes to a file of its own that replaces the old one in one rename:
// the old file is never truncated, so a crash midway leaves it whole. A reader
// that had the old file open still reads it complete.
TEST_F(PermissionTest, TheFileIsReplacedByRenameNeverRewrittenInPlace) {
    std::string old_text = R"({"theme":"dark","permissions":{"allow":["Read"]}})";
    write_file(settings(), old_text);
    // A mode chosen here, not one left to the umask, lets the check below prove that the new file
    // takes over the old file's permissions.
    fs::permissions(settings(), fs::perms::owner_read | fs::perms::owner_write);
    // The descriptor stays bound to the old inode. After a rename the path leads to the new file,
    // while this descriptor still reads the old one.
    int fd = ::open(settings().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(set_tools_permission(true));
    // Ten bytes more than the old text, so that a file that had grown in place would give a longer
    // string and not pass as equal. A failed pread returns -1, which is clamped to 0 below and
    // then fails the comparison as an empty string.
    std::string seen(old_text.size() + 10, '\0');
    ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
    ::close(fd);
    seen.resize(size_t(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(seen, old_text);
    EXPECT_NE(read_file(settings()), old_text);
    EXPECT_EQ(fs::status(settings()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(folder(), (std::vector<std::string>{"settings.json", "settings.json.noverra-backup"}));
}

TEST_F(PermissionTest, ALinkedSettingsFileStaysALinkAndItsTargetChanges) {
    fs::path kept = root / "dotfiles/claude-settings.json";
    write_file(kept, R"({"theme":"dark"})");
    // A rename onto the link itself would swap it for a regular file and leave the target
    // unchanged, so the write has to go to the link's target. The backup is still expected beside
    // the link, not in the dotfiles folder.
    fs::create_symlink(kept, settings());
    ASSERT_TRUE(set_tools_permission(true));
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_NE(read_file(kept).find("mcp__plugin_noverra_mnem__*"), std::string::npos);
    EXPECT_EQ(read_file(backup()), R"({"theme":"dark"})");
}

TEST_F(PermissionTest, SettingsPathFollowsClaudeConfigDirEvenWhenEmpty) {
    EXPECT_EQ(app::claude_settings_path(), claude / "settings.json");
    // A variable set to the empty string is not the same as an unset one: it gives the relative
    // path settings.json, and only unsetting it brings back the default under home.
    setenv("CLAUDE_CONFIG_DIR", "", 1);
    EXPECT_EQ(app::claude_settings_path(), fs::path("settings.json"));
    unsetenv("CLAUDE_CONFIG_DIR");
    EXPECT_EQ(app::claude_settings_path(), home / ".claude/settings.json");
}

}  // namespace
}  // namespace noverra::test
