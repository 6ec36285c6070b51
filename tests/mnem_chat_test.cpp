// Past chats for Claude: the list of chats without ideas and the pages of one chat.

#include "support/mcp_fixture.hpp"
#include "support/numbered.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

// Writes small transcripts, one JSON object per line, and checks what the chat tools make of them.
// user() and assistant() build the lines, chat() stores them in a file and records a chat pointing
// to it, and read() asks for a page and returns its text or the error. The later tests list the
// chats that have no ideas yet, where several chats may share one transcript file.
std::string user(const json& content, json extra = json::object()) {
    json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
    // Adds keys beside type and message, such as isSidechain, and would replace a key of the same
    // name.
    line.update(extra);
    return line.dump();
}
std::string assistant(const json& content) {
    return json({{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}}).dump();
}

class ChatPageTest : public McpTest {
protected:
    // Writes a transcript and records a chat for it.
    std::filesystem::path chat(const std::string& id, const std::vector<std::string>& lines,
                               std::optional<int64_t> project = {}) {
        auto path = claude / "projects" / "-work-app" / (id + ".jsonl");
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        write_file(path, text);
        // The recorded path is what links the chat to its file; a chat added without one is
        // reported as having no transcript.
        add_chat(id, project.value_or(project_id), "2025-01-01T00:00:00Z", {{"transcript_path", path.string()}});
        return path;
    }
    // A null page leaves the argument out, so the tool's own default is used.
    std::string read(const std::string& id, json page = nullptr) {
        json args = {{"chat", id}};
        if (!page.is_null()) args["page"] = page;
        auto r = call("mnem_chat_read", args);
        // Errors are returned as text too, so a test can compare either outcome with one string.
        return r ? *r : "Error: " + r.error().full_form();
    }
};

TEST_F(ChatPageTest, ConversationWithoutToolTrafficOrReminders) {
    // Lines that must not show: tool traffic, commands and their output, side and meta messages,
    // wrong shapes, a line cut off in the middle, and one with a space after the colon of its
    // type. "not meta" does show, since its flag is a string and not true.
    chat("c1", {
                   user("hello <system-reminder>be brief</system-reminder> world"),
                   assistant(json::array({{{"type", "text"}, {"text", "first"}},
                                          {{"type", "tool_use"}, {"name", "Bash"}},
                                          {{"type", "text"}, {"text", "second"}}})),
                   user(json::array({{{"type", "tool_result"}, {"content", "ls output"}}})),
                   assistant(json::array({{{"type", "tool_use"}, {"name", "Read"}}})),
                   user("<command-name>/clear</command-name>"),
                   user("  <local-command-stdout>ok</local-command-stdout>"),
                   user("side", {{"isSidechain", true}}),
                   user("meta", {{"isMeta", true}}),
                   user("not meta", {{"isMeta", "true"}}),
                   R"({"type": "user", "message": {"content": "spaced out"}})",
                   R"({"type":"summary","x":{"type":"user"}})",
                   R"({"type":"user","message":{"content":5}})",
                   R"({"type":"user","message":"text"})",
                   R"(["type","user", {"type":"user"}])",
                   R"({"type":"user","message":{"content":"cut off)",
                   user("<system-reminder>only a reminder</system-reminder>"),
                   user("open <system-reminder>never closed"),
                   assistant("done") + "\r",
               });
    // A reminder is cut out where it stood, leaving two spaces in "hello  world"; one that is not
    // closed takes the rest of its message. Text blocks of one message are joined by a newline.
    // "done" shows that reading goes on past the cut-off line and accepts a carriage return at the
    // end.
    EXPECT_EQ(read(" c1 "),
              "Chat c1 \xE2\x80\x94 page 1 of 1\n\n"
              "USER: hello  world\n\n"
              "CLAUDE: first\nsecond\n\n"
              "USER: not meta\n\n"
              "USER: open\n\n"
              "CLAUDE: done\n\n");
}

TEST_F(ChatPageTest, MissingTranscriptsAndEmptyChats) {
    EXPECT_EQ(read("nope"), "Error: the transcript of chat nope is not on this Mac any more");
    add_chat("no-path", project_id, "2025-01-01T00:00:00Z");
    EXPECT_EQ(read("no-path"), "Error: the transcript of chat no-path is not on this Mac any more");
    auto path = chat("gone", {user("hi")});
    std::filesystem::remove(path);
    EXPECT_EQ(read("gone"), "Error: the transcript of chat gone is not on this Mac any more");
    // The path exists again but is no regular file, which must count as gone.
    std::filesystem::create_directories(path);  // a folder where the file was
    EXPECT_EQ(read("gone"), "Error: the transcript of chat gone is not on this Mac any more");
    // An empty id is looked up like any other, hence the two spaces; leaving the argument out
    // gives a different error.
    EXPECT_EQ(read(""), "Error: the transcript of chat  is not on this Mac any more");
    EXPECT_EQ(call("mnem_chat_read", {{"page", 1}}).error().full_form(), "missing required argument: chat");

    // Here the transcript is present but holds nothing to show, so the result is a heading with
    // one empty page and not an error.
    chat("quiet", {R"({"type":"progress"})", user(json::array())});
    EXPECT_EQ(read("quiet"), "Chat quiet \xE2\x80\x94 page 1 of 1\n\n");
}

TEST_F(ChatPageTest, InvalidUtf8EndsTheConversation) {
    // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it. Unlike a line of broken JSON,
    // which is skipped, this ends the reading, so "after" is not shown.
    chat("bad", {user("before"), "{\"type\":\"user\",\"message\":{\"content\":\"\xC3\x28\"}}", user("after")});
    EXPECT_EQ(read("bad"), "Chat bad \xE2\x80\x94 page 1 of 1\n\nUSER: before\n\n");
}

TEST_F(ChatPageTest, LongMessagesKeepTheirEnds) {
    // Exactly 4,000 characters is still shown whole; one more gets cut.
    std::string exact(4000, 'a');
    std::string longer = "\xC3\xA9" + std::string(3999, 'b') + "\xE2\x82\xAC";  // 4,001 characters
    chat("long", {assistant(exact), assistant(longer)});
    // The head keeps 2,666 characters and the tail 1,333, about two thirds and one third of 4,000.
    // Characters are counted, not bytes, so the two-byte é and the three-byte euro sign at the
    // ends stay whole.
    std::string expected_cut = "\xC3\xA9" + std::string(2665, 'b') + "\n[\xE2\x80\xA6]\n" + std::string(1332, 'b') + "\xE2\x82\xAC";
    EXPECT_EQ(read("long"), "Chat long \xE2\x80\x94 page 1 of 1\n\nCLAUDE: " + exact + "\n\nCLAUDE: " + expected_cut + "\n\n");
}

TEST_F(ChatPageTest, PagesHoldWholeTurns) {
    // Nine turns of 3,006 bytes and one of 2,916 fill 29,990 bytes with their separators.
    std::vector<std::string> lines;
    std::string page1;
    for (int i = 0; i < 9; ++i) {
        // Every turn has its own letter, so a lost or swapped turn would change the page.
        lines.push_back(user(std::string(3000, 'a' + i)));
        page1 += "USER: " + std::string(3000, 'a' + i) + "\n\n";
    }
    lines.push_back(user(std::string(2910, 'z')));
    page1 += "USER: " + std::string(2910, 'z') + "\n\n";
    ASSERT_EQ(page1.size(), 29990u);

    // A copy, because lines is extended in another way below.
    auto fits = lines;
    fits.push_back(user("four"));  // 10 bytes: 30,000 is not more than the page takes
    chat("fits", fits);
    auto text = read("fits");
    EXPECT_TRUE(text == "Chat fits \xE2\x80\x94 page 1 of 1\n\n" + page1 + "USER: four\n\n") << text.size();

    // 29,990 and 20 make 30,010, over the 30,000 a page takes, so the whole turn moves to the
    // second page.
    lines.push_back(user(std::string(14, 'y')));  // 20 bytes: too many
    lines.push_back(user("last"));
    chat("paged", lines);
    std::string page2 = "USER: " + std::string(14, 'y') + "\n\nUSER: last\n\n";
    // Compared with EXPECT_TRUE: a failure must not print pages of text.
    EXPECT_TRUE(read("paged") == "Chat paged \xE2\x80\x94 page 1 of 2\n\n" + page1);
    // A page past the end gives the last one, even for the largest unsigned value.
    for (json page : {json(2), json(9), json(UINT64_MAX)})
        EXPECT_EQ(read("paged", page), "Chat paged \xE2\x80\x94 page 2 of 2\n\n" + page2) << page;
    // Zero, negative numbers and values that are not whole numbers give the first page.
    for (json page : {json(0), json(-1), json("2"), json(1.5)})
        EXPECT_TRUE(read("paged", page) == "Chat paged \xE2\x80\x94 page 1 of 2\n\n" + page1) << page;
}

TEST_F(ChatPageTest, PendingChatsListed) {
    int64_t secret = add_project("secret", true);
    // The file is a little over 3,000 bytes and is listed as 2 KB, so sizes are rounded down.
    auto path = chat("c-old", {user(std::string(3000, 'a'))});
    add_chat("c-new", project_id, "2025-01-02T00:00:00Z",
             {{"transcript_path", path.string()}, {"title", "Nightly job"}, {"last_active_at", "2025-02-03T04:05:06Z"}});
    // Same title and project as c-new but less recent, so it is folded into that line as one
    // skipped chat.
    add_chat("c-repeat", project_id, "2025-01-01T00:00:00Z",
             {{"transcript_path", path.string()}, {"title", "Nightly job"}});
    add_chat("c-private", secret, "2025-01-03T00:00:00Z", {{"transcript_path", path.string()}, {"title", "Plans"}});
    add_chat("c-done", project_id, "2025-01-04T00:00:00Z", {{"transcript_path", path.string()}});
    // The idea names c-done as its origin, which takes that chat off the list.
    add_idea({.id = "m00000030", .name = "kept", .project_id = project_id, .origin_session = "c-done"});

    auto text = call("mnem_chats_pending", json::object());
    ASSERT_TRUE(text.ok()) << text.error().full_form();
    // Of five chats, c-done has an idea and c-repeat is folded away, which leaves three, the most
    // recently active first. A chat without a title is shown by its id.
    EXPECT_EQ(*text,
              "3 chat(s) without ideas; showing 3:\n"
              "- c-new | Nightly job | project app | last active 2025-02-03 | 2 KB | 1 more chats with this title skipped\n"
              "- c-private | Plans | project secret (private: save with scope project only) | last active 2025-01-03 | 2 KB\n"
              "- c-old | Chat c-old | project app | last active 2025-01-01 | 2 KB\n");
    // A limit of 0 is raised to 1, and the project name matches without regard to case. The total
    // of 2 is counted before the limit applies.
    text = call("mnem_chats_pending", {{"limit", 0}, {"project", "APP"}});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->substr(0, text->find('\n')), "2 chat(s) without ideas; showing 1:");
    // A project name that matches nothing gives the same answer as having no chats left, not an
    // error.
    EXPECT_EQ(*call("mnem_chats_pending", {{"project", "elsewhere"}}), "Every chat already has ideas.");
}

TEST_F(ChatPageTest, PendingLimitIsBroughtIntoRange) {
    auto path = chat("c0", {user("x")});
    // With c0 this makes 205 chats, more than the largest limit of 200, so the cap can be seen.
    for (int i = 1; i < 205; ++i)
        add_chat(numbered("c", i), project_id, "2025-01-01T00:00:00Z", {{"transcript_path", path.string()}});
    auto count_lines = [&](const json& args) {
        auto r = call("mnem_chats_pending", args);
        EXPECT_TRUE(r.ok());
        // One line is the heading, so it is subtracted; a failed call gives -1, which matches no
        // expected count.
        return r ? std::count(r->begin(), r->end(), '\n') - 1 : -1;
    };
    EXPECT_EQ(count_lines(json::object()), 50);
    EXPECT_EQ(count_lines({{"limit", 0}}), 1);
    EXPECT_EQ(count_lines({{"limit", 500}}), 200);
    // A limit given as text is ignored, and the default of 50 applies.
    EXPECT_EQ(count_lines({{"limit", "7"}}), 50);
}

}  // namespace
}  // namespace noverra::test
