// Finding `claude`: the install folders in their order, Node versions under nvm,
// then the user's login shell.
#include "claude_fixture.hpp"
#include "integration/integration.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using app::find_claude;

// The fixture's temporary home can hide only claude programs that live under it. A claude found
// elsewhere on the machine would turn each expected nullopt into a path, so these tests are
// skipped there.
class LocatorTest : public ClaudeTest {
protected:
    void SetUp() override {
        ClaudeTest::SetUp();
        if (machine_has_claude()) GTEST_SKIP() << "this machine has a claude outside the test's home";
    }
};

TEST_F(LocatorTest, TheHomeInstallFoldersAreTriedInOrder) {
    const std::vector<std::string> order = {".local/bin/claude", ".claude/local/claude", ".npm-global/bin/claude",
                                            ".bun/bin/claude"};
    // All four programs exist before the first lookup, so each removal uncovers the next
    // candidate: with .local/bin/claude gone, .claude/local/claude must be found.
    for (const auto& c : order) small_program(home / c);
    for (const auto& c : order) {
        EXPECT_EQ(find_claude(), home / c);
        fs::remove(home / c);
    }
    EXPECT_EQ(find_claude(), std::nullopt);
}

TEST_F(LocatorTest, LinksAreFollowedAndOnlyRegularFilesCount) {
    fs::create_directories(home / ".local/bin");
    fs::create_symlink(home / "gone", home / ".local/bin/claude");  // broken link: skipped
    fs::create_directories(home / ".claude/local/claude");          // a folder: skipped
    small_program(home / "real-claude");
    fs::create_directories(home / ".npm-global/bin");
    fs::create_symlink(home / "real-claude", home / ".npm-global/bin/claude");
    // The link's own path is returned, not home/real-claude, so the result stays valid if the link
    // is later pointed at another program.
    EXPECT_EQ(find_claude(), home / ".npm-global/bin/claude");
}

TEST_F(LocatorTest, TheFirstNodeVersionInListingOrderWithClaudeWins) {
    fs::path versions = home / ".nvm/versions/node";
    for (const char* v : {"v18.0.0", "v20.1.0", "v22.3.0", "v16.9.9"}) fs::create_directories(versions / v / "bin");
    write_file(versions / "stray-file", "");
    // Every version but the first listed has claude; the second listed must win.
    std::vector<fs::path> listed;
    // The iteration order of a folder is unspecified, so the test reads it instead of assuming
    // that names or versions are sorted. Adding files below the version folders afterwards leaves
    // this listing alone.
    for (const auto& e : fs::directory_iterator(versions))
        if (e.is_directory()) listed.push_back(e.path());
    for (size_t i = 1; i < listed.size(); ++i) small_program(listed[i] / "bin/claude");
    EXPECT_EQ(find_claude(), listed[1] / "bin/claude");
}

TEST_F(LocatorTest, TheLoginShellsAnswerIsTrimmedAndMustBeAFile) {
    fs::path elsewhere = small_program(root / "elsewhere/claude");
    login_shell_prints("  " + elsewhere.string() + "\n");
    EXPECT_EQ(find_claude(), elsewhere);

    // A shell may answer with text that is no path at all; only an answer that names an existing
    // file counts.
    login_shell_prints("claude: aliased to npx @anthropic-ai/claude-code\n");
    EXPECT_EQ(find_claude(), std::nullopt);
    login_shell_prints("");
    EXPECT_EQ(find_claude(), std::nullopt);
}

TEST_F(LocatorTest, ALoginShellThatCannotStartMeansNotFound) {
    // The last argument 1 makes setenv replace a SHELL that is already set.
    setenv("SHELL", (root / "no-such-shell").c_str(), 1);
    EXPECT_EQ(find_claude(), std::nullopt);
}

}  // namespace
}  // namespace noverra::test
