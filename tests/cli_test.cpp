/*
 * Runs the noverra command through the fixture and compares its exit status, standard output and
 * standard error exactly, so wording, indentation and line ends are all part of what is checked.
 * Results go to standard output with status 0; failures leave it empty and write to standard error
 * with status 1. The last tests call the cli functions directly, for the layout of error chains
 * and for how --cwd splits the arguments.
 */
#include "cli.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class CliTest : public NoverraTest {};

// The complete help text, written out again instead of taken from the program, so a change to the
// help has to be made here as well. The dash in the first line is spelled as UTF-8 bytes.
const std::string kUsage =
    "noverra \xE2\x80\x94 shared memory for Claude Code\n"
    "\n"
    "USAGE:\n"
    "  noverra mcp                             Run the MCP server on stdio\n"
    "  noverra hook <event>                    Handle a Claude Code hook (session-start, pre-compact, session-end)\n"
    "  noverra import                          Import Claude Code's native memory\n"
    "  noverra briefing [--cwd <dir>]          Print the briefing Claude would get in <dir>\n"
    "  noverra search <words> [--cwd <dir>]\n"
    "  noverra projects                        List projects (JSON)\n"
    "  noverra cloud <command>                 Noverra Cloud (optional): status, login, enable [--key CODE],\n"
    "                                          sync, key, disable, logout, delete-account\n"
    "  noverra version\n"
    "\n"
    "Data lives in ~/Library/Application Support/Noverra on macOS and\n"
    "%LOCALAPPDATA%\\Noverra on Windows (override with NOVERRA_HOME).\n";

TEST_F(CliTest, UsageForNoArgumentAndHelpForms) {
    // No argument at all counts as a request for help: status 0 and the text on standard output.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"-h"}}) {
        auto r = noverra(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CliTest, Version) {
    // Arguments after the command are ignored, as the last form shows.
    for (auto args : std::vector<std::vector<std::string>>{{"version"}, {"--version"}, {"version", "extra"}}) {
        auto r = noverra(args);
        EXPECT_EQ(r.status, 0);
        // The number is fixed here and must move together with the program's version.
        EXPECT_EQ(r.out, "noverra 0.6.10\n");
    }
}

TEST_F(CliTest, UnknownCommandIsCaseSensitive) {
    // Two of these differ from real commands in case alone, so a lookup that ignored case would
    // run them.
    for (std::string name : {"Version", "projectz", "MCP"}) {
        auto r = noverra({name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The usage follows the error on standard error, which keeps standard output empty for a
        // script that reads it.
        EXPECT_EQ(r.err, "Error: unknown command: " + name + "\n\n" + kUsage);
    }
}

TEST_F(CliTest, ProjectsOnEmptyAndFilledStore) {
    auto r = noverra({"projects"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A store without projects prints an empty array, so a reader gets valid JSON in that case
    // too.
    EXPECT_EQ(r.out, "[]\n");
    {
        // The block ends the life of this handle before the command opens the same store again.
        auto db = open_db();
        // The name has an accented letter and quotation marks to test the JSON: the quotes must be
        // escaped, the letter must stay as UTF-8.
        int64_t a = *ensure_project(db, "/work/caf\xC3\xA9 \"q\"");
        int64_t b = *ensure_project(db, "/work/b");
        // Given as web, ops and expected as ops, web: the output sorts topics.
        ASSERT_TRUE(add_project_topics(db, a, {"web", "ops"}).ok());
        // A fixed time makes the output predictable. The second project keeps no time, which shows
        // as null.
        ASSERT_TRUE(db.execute("UPDATE projects SET last_seen_at = '2030-01-01T00:00:00Z', private = 1 WHERE id = ?1", a).ok());
        (void)b;
    }
    r = noverra({"projects"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "[\n"
              "  {\n"
              "    \"id\": 1,\n"
              "    \"root\": \"/work/caf\xC3\xA9 \\\"q\\\"\",\n"
              "    \"name\": \"caf\xC3\xA9 \\\"q\\\"\",\n"
              "    \"private\": true,\n"
              "    \"topics\": [\n"
              "      \"ops\",\n"
              "      \"web\"\n"
              "    ],\n"
              "    \"memories\": 0,\n"
              "    \"new_memories\": 0,\n"
              "    \"last_seen_at\": \"2030-01-01T00:00:00Z\"\n"
              "  },\n"
              "  {\n"
              "    \"id\": 2,\n"
              "    \"root\": \"/work/b\",\n"
              "    \"name\": \"b\",\n"
              "    \"private\": false,\n"
              "    \"topics\": [],\n"
              "    \"memories\": 0,\n"
              "    \"new_memories\": 0,\n"
              "    \"last_seen_at\": null\n"
              "  }\n"
              "]\n");
}

TEST_F(CliTest, StoreThatCannotOpenFailsWithCauses) {
    // A plain file where a parent directory is needed: creating anything below it fails, whatever
    // rights the user has.
    write_file(root / "blocker", "x");
    auto r = noverra({"projects"}, "", {}, {{"NOVERRA_HOME", (root / "blocker/data").string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: creating " + (root / "blocker/data").string() + "\n\nCaused by:\n    Not a directory\n");
}

TEST_F(CliTest, CloudOpensTheStoreAndRejectsUnknownCommands) {
    auto r = noverra({"cloud", "frobnicate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: unknown cloud command: frobnicate\n");
    // The store exists although the command failed, so it is opened before the word after "cloud"
    // is looked at.
    EXPECT_TRUE(std::filesystem::exists(data / "mnem.db"));
}

TEST(CliErrorFormat, CausesAreNumberedWhenSeveral) {
    EXPECT_EQ(cli::format_cli_error(Error("top")), "Error: top\n");
    // context wraps the earlier error, so the text added last becomes the headline. A single cause
    // gets no number, and its further lines keep the same indent of four.
    EXPECT_EQ(cli::format_cli_error(Error("inner\nsecond line").context("top")),
              "Error: top\n\nCaused by:\n    inner\n    second line\n");
    // Causes run from the outer to the innermost. The second line of a numbered cause is indented
    // by seven, to stand under the text after "1: ".
    EXPECT_EQ(cli::format_cli_error(Error("c\nd").context("b").context("a")),
              "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n");
}

TEST(CliArgs, SearchWordsStopAtCwd) {
    // Everything from --cwd on is dropped, including the "c" after the directory; words must come
    // before the option.
    EXPECT_EQ(cli::search_words({"a", "b", "--cwd", "/x", "c"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(cli::search_words({"--cwd", "/x"}).empty());
    EXPECT_TRUE(cli::search_words({}).empty());
}

TEST(CliArgs, CwdOptionTakesTheFollowingArgument) {
    // The fallback both when the option is missing and when it stands last without a value;
    // neither is an error.
    auto cwd = std::filesystem::current_path();
    EXPECT_EQ(*cli::cwd_option({"briefing", "--cwd", "/x"}), std::filesystem::path("/x"));
    EXPECT_EQ(*cli::cwd_option({"briefing", "--cwd"}), cwd);
    EXPECT_EQ(*cli::cwd_option({"briefing"}), cwd);
    // The first --cwd wins. The list passed here starts with the command name, unlike the one for
    // search_words.
    EXPECT_EQ(*cli::cwd_option({"search", "a", "--cwd", "/y", "--cwd", "/z"}), std::filesystem::path("/y"));
}

}  // namespace
}  // namespace noverra::test
