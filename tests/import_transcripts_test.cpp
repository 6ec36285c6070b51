// Transcripts become chats: what is read from a transcript, and how the rows
// of `sessions` follow the files across imports.
#include <sys/stat.h>
#include <utime.h>

#include <nlohmann/json.hpp>

#include "noverra/import.hpp"
#include "support/claude_gen.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The file name without ".jsonl" becomes the id of the row in `sessions`, so tests use this one
// value both to write a transcript and to find its chat.
const char* const kSession = "0198f2a4-5c3e-7abc-8def-0123456789ab";

// `content` may be a plain string or an array of blocks, the two forms the reader has to handle.
// `extra` is merged at the top level and replaces members of the same name, so a "message" in it
// would displace the content.
std::string user(const json& content, const json& extra = json::object()) {
    json j = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};
    j.update(extra);
    return j.dump();
}
std::string assistant(const std::string& text) {
    return json{{"type", "assistant"}, {"message", {{"content", json::array({{{"type", "text"}, {"text", text}}})}}}}
        .dump();
}
// The member is a parameter because each kind of title line keeps its text under its own name,
// such as "customTitle" or "aiTitle".
std::string titled(const std::string& type, const std::string& member, const std::string& text) {
    return json{{"type", type}, {member, text}}.dump();
}
// The last line gets its newline too, so a transcript built here never ends in the middle of a
// line.
std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}
// Filler that the reader must pass over: one tool result of about `bytes` bytes.
std::string filler(size_t bytes) {
    return json{{"type", "user"},
                {"message", {{"content", json::array({{{"type", "tool_result"}, {"content", std::string(bytes, 'z')}}})}}}}
        .dump();
}

// Sets access and modification time in whole seconds. A failed assertion leaves only this helper,
// not the test that called it.
void set_mtime(const fs::path& p, time_t t) {
    utimbuf times{t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

class TranscriptTest : public NoverraTest {
protected:
    // Each call overwrites the same file, so one test can parse several texts without leftovers
    // from the one before.
    std::optional<TranscriptInfo> parse(const std::string& text) {
        fs::path p = root / "t.jsonl";
        write_file(p, text);
        return parse_transcript(p);
    }
};

TEST(Rfc3339, ParsesAndConvertsToUtc) {
    // The accepted forms cover a dropped fraction, small letters, a space for the T and offsets
    // that cross into another year. The refused ones include 29 February in a common year, hour
    // 24, a missing offset, a point without digits and trailing text.
    struct Case {
        const char* text;
        std::optional<std::string> want;
    } cases[] = {
        {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05Z"},
        {"2025-01-02T03:04:05.999Z", "2025-01-02T03:04:05Z"},
        {"2025-01-02t03:04:05z", "2025-01-02T03:04:05Z"},
        {"2025-01-02 03:04:05+02:00", "2025-01-02T01:04:05Z"},
        {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-01-02T24:00:00Z", std::nullopt},
        {"2025-01-02T03:04:05", std::nullopt},
        {"2025-01-02T03:04:05.Z", std::nullopt},
        {"2025-01-02T03:04:05Zx", std::nullopt},
        {"2025-01-02", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_rfc3339(c.text);
        // The parsed time is formatted again so the cases can be written as text: 03:04:05+02:00
        // has to come back as 01:04:05Z.
        std::optional<std::string> text = got ? std::optional<std::string>(format_timestamp(*got)) : std::nullopt;
        EXPECT_EQ(text, c.want) << c.text;
    }
}

TEST_F(TranscriptTest, ReadsStartCwdPromptAndTitle) {
    // Each line before the prompt is a trap. The first has a timestamp only inside "snapshot", the
    // second gives time and cwd but is a command, and the next two are a caveat and a meta line.
    // The prompt itself follows an image block and two blank lines.
    auto info = parse(lines({
        R"({"type":"file-history-snapshot","snapshot":{"timestamp":"2020-01-01T00:00:00Z"}})",
        user("<command-name>/init</command-name>", {{"timestamp", "2025-03-01T10:00:00.500+01:00"}, {"cwd", "/w/app"}}),
        user("Caveat: generated while running local commands"),
        user("Meta words", {{"isMeta", true}}),
        user(json::array({{{"type", "image"}}, {{"type", "text"}, {"text", "\n  \n  Fix the build  \nmore"}}})),
        user("Second prompt"),
        assistant("ok"),
    }));
    ASSERT_TRUE(info);
    // 10:00:00.500 at +01:00 is 09:00:00 in UTC with the fraction dropped. The 2020 time nested in
    // the first line must not win, although it is earlier.
    EXPECT_EQ(info->started_at, "2025-03-01T09:00:00Z");
    EXPECT_EQ(info->cwd, "/w/app");
    EXPECT_EQ(info->first_prompt, "Fix the build");
    EXPECT_EQ(info->title, std::nullopt);
}

TEST_F(TranscriptTest, PromptRules) {
    // A first text block whose text is not a string gives no prompt for that line.
    auto info = parse(lines({user(json::array({{{"type", "text"}, {"text", 5}}, {{"type", "text"}, {"text", "later block"}}})),
                             user(std::string(300, 'a'))}));
    ASSERT_TRUE(info);
    // The limit is 200 characters including the ellipsis, so 300 letters become 199 and the three
    // UTF-8 bytes of one "…".
    std::string want = std::string(199, 'a') + "\xE2\x80\xA6";
    EXPECT_EQ(info->first_prompt, want);
}

TEST_F(TranscriptTest, SideConversationsAndChatsWithoutText) {
    // The broken line is passed over, and the side-conversation mark on the first user line then
    // rejects the whole file, even though an ordinary line follows. In the next case the mark
    // comes later and changes nothing.
    EXPECT_FALSE(parse(lines({"not json", user("hi", {{"isSidechain", true}}), user("hi")})));
    auto info = parse(lines({user("hi", {{"isSidechain", false}}), user("x", {{"isSidechain", true}})}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first_prompt, "hi");
    // Assistant text alone does not make a chat; there has to be a prompt or a title.
    EXPECT_FALSE(parse(lines({assistant("only me"), assistant("again")})));
    EXPECT_FALSE(parse(""));
    EXPECT_FALSE(parse_transcript(root / "missing.jsonl"));
}

TEST_F(TranscriptTest, TitlePriorities) {
    // A custom title beats a summary in either order, and of two titles of the same kind the later
    // one wins. A blank title is ignored, and a "customTitle" that is not a string is not replaced
    // by the "title" beside it.
    struct Case {
        std::vector<std::string> ls;
        std::optional<std::string> want;
    } cases[] = {
        {{titled("summary", "summary", "S"), titled("custom-title", "customTitle", "C")}, "C"},
        {{titled("custom-title", "customTitle", "C"), titled("summary", "summary", "S")}, "C"},
        {{titled("ai-title", "aiTitle", "A1"), titled("ai-title", "aiTitle", "A2")}, "A2"},
        {{titled("ai-title", "title", "from title member")}, "from title member"},
        {{titled("summary", "summary", "   "), titled("summary", "summary", "S")}, "S"},
        {{R"({"type":"custom-title","customTitle":7,"title":"ignored"})", titled("summary", "summary", "S")}, "S"},
        // A type written with escapes is still a title line.
        {{R"({"type":"custom-\u0074itle","customTitle":"Escaped"})"}, "Escaped"},
        {{titled("custom-title", "customTitle", "\n\nFirst line\nsecond")}, "First line"},
    };
    for (const auto& c : cases) {
        auto info = parse(lines(c.ls));
        // A title is enough for a chat: these transcripts have no user line, yet they must give a
        // result with an empty first prompt.
        ASSERT_TRUE(info);
        EXPECT_EQ(info->title, c.want) << c.ls.front();
        EXPECT_EQ(info->first_prompt, std::nullopt);
    }
}

TEST_F(TranscriptTest, TitleInTheTailOfALargeTranscript) {
    std::vector<std::string> ls = {user("start")};
    // Forty fillers of 50000 bytes bring the file to about 2,000,000, well above the 524288 bytes
    // from which the end of a transcript is looked at too.
    for (int i = 0; i < 40; ++i) ls.push_back(filler(50000));  // about 2 MB
    ls.push_back(titled("custom-title", "customTitle", "Found at the end"));
    auto info = parse(lines(ls));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Found at the end");
}

TEST_F(TranscriptTest, TitleBeyondTheHeadOfAMidSizeTranscriptIsNotSeen) {
    std::vector<std::string> ls = {user("start")};
    // The title sits far beyond the first 400 lines, which is as deep as the head goes. The
    // fillers are kept small so that a thousand lines still make a file too short for a separate
    // look at its tail.
    for (int i = 1; i < 1000; ++i)
        ls.push_back(i == 900 ? titled("custom-title", "customTitle", "Too late") : filler(250));
    std::string text = lines(ls);
    // Guards the premise of the test: in a larger file the tail would be read as well, and the
    // title could be found there.
    ASSERT_LT(text.size(), 524288u);
    auto info = parse(text);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, std::nullopt);
}

TEST_F(TranscriptTest, InvalidUtf8EndsTheHead) {
    // A lone 0xFF byte is never valid UTF-8. Unlike a line that is merely not JSON, it stops the
    // reading: what came before still makes a chat, but the title after it is not seen.
    auto info = parse(lines({user("start"), "{\"type\":\"x\",\"v\":\"\xff\"}", titled("ai-title", "aiTitle", "After")}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, std::nullopt);
}

TEST_F(TranscriptTest, AnOverlongLineIsPassedOver) {
    // The prompt alone is 1000 bytes over the reader's limit, so the line is certainly too long.
    // If it were read after all, the first prompt would be a row of "h".
    std::string huge = user(std::string(LineReader::DEFAULT_MAX_LINE + 1000, 'h'));
    auto info = parse(lines({huge, user("after the long line")}));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->first_prompt, "after the long line");
}

// These tests hand the project and the folder straight to import_transcripts, without the mapping
// by cwd, so a transcript needs no cwd that fits the folder.
class TranscriptImportTest : public NoverraTest {
protected:
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        project = *ensure_project(db, "/w/app");
        folder = root / "projects" / "-w-app";
        fs::create_directories(folder);
    }
    struct Row {
        std::string started_at;
        std::optional<std::string> title, first_prompt, cwd, last_active_at, path, mark;
        std::optional<int64_t> project_id;
    };
    // The get calls go by column position, so the SELECT list and the indexes below have to change
    // together. An empty result means there is no such chat, while NULL columns come back as empty
    // members.
    std::optional<Row> row(const std::string& id) {
        auto st = db.prepare(
            "SELECT started_at, title, first_prompt, cwd, last_active_at, transcript_path, transcript_mark, project_id "
            "FROM sessions WHERE id = ?1");
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(st->bind(1, id).ok());
        if (!*st->step()) return std::nullopt;
        Row r;
        r.started_at = *st->get_text(0);
        r.title = *st->get_opt_text(1);
        r.first_prompt = *st->get_opt_text(2);
        r.cwd = *st->get_opt_text(3);
        r.last_active_at = *st->get_opt_text(4);
        r.path = *st->get_opt_text(5);
        r.mark = *st->get_opt_text(6);
        r.project_id = *st->get_opt_int(7);
        return r;
    }
    uint64_t import() {
        auto n = import_transcripts(db, project, folder);
        EXPECT_TRUE(n.ok()) << n.error().full_form();
        return n.ok() ? *n : 0;
    }
    Database db;
    int64_t project = 0;
    fs::path folder;
};

TEST_F(TranscriptImportTest, OnlySessionNamedJsonlFilesBecomeChats) {
    std::string chat = lines({user("hello", {{"timestamp", "2025-01-01T00:00:00Z"}, {"cwd", "/w/app"}})});
    write_file(folder / (std::string(kSession) + ".jsonl"), chat);
    write_file(folder / "notes.jsonl", chat);
    write_file(folder / "0198f2a4-5c3e-7abc-8def-0123456789ac.txt", chat);
    write_file(folder / ".jsonl", chat);
    write_file(folder / "{0198F2A4-5C3E-7ABC-8DEF-0123456789AD}.jsonl", chat);
    fs::create_directories(folder / "0198f2a4-5c3e-7abc-8def-0123456789ae.jsonl");
    // The two are the plain id and the one in braces and capitals. The others fail on the name,
    // the ending or the empty stem, and the last is a folder in spite of its fitting name.
    EXPECT_EQ(import(), 2u);
    auto r = row(kSession);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->project_id, project);
    EXPECT_EQ(r->started_at, "2025-01-01T00:00:00Z");
    EXPECT_EQ(r->first_prompt, "hello");
    EXPECT_EQ(r->cwd, "/w/app");
    EXPECT_EQ(r->path, (folder / (std::string(kSession) + ".jsonl")).string());
    // The id is stored just as the file name spells it; braces and capitals are not normalised.
    EXPECT_TRUE(row("{0198F2A4-5C3E-7ABC-8DEF-0123456789AD}"));
    // Nothing changed: nothing is read or written.
    EXPECT_EQ(import(), 0u);
}

TEST_F(TranscriptImportTest, MarkAndTimesFollowTheFile) {
    fs::path p = folder / (std::string(kSession) + ".jsonl");
    write_file(p, lines({user("no timestamp here")}));
    set_mtime(p, 1735787045);  // 2025-01-02T03:04:05Z
    EXPECT_EQ(import(), 1u);
    auto r = row(kSession);
    ASSERT_TRUE(r);
    // No line has a timestamp, so the start falls back to the modification time of the file.
    EXPECT_EQ(r->started_at, "2025-01-02T03:04:05Z");
    EXPECT_EQ(r->last_active_at, "2025-01-02T03:04:05Z");
    // The mark is the size and the modification time in seconds, joined by a colon. A file that
    // still matches its stored mark is not read again.
    EXPECT_EQ(r->mark, std::to_string(fs::file_size(p)) + ":1735787045");
    EXPECT_EQ(r->title, std::nullopt);

    // The file grows: a title arrives, the first prompt stays, the activity time moves on.
    write_file(p, lines({user("no timestamp here"), user("another"), titled("ai-title", "aiTitle", "Named")}));
    set_mtime(p, 1735790000);
    EXPECT_EQ(import(), 1u);
    r = row(kSession);
    EXPECT_EQ(r->title, "Named");
    EXPECT_EQ(r->first_prompt, "no timestamp here");
    // Again no line has a timestamp, so the file itself now offers 03:53:20 as its start. The
    // stored 03:04:05 is earlier and is kept.
    EXPECT_EQ(r->started_at, "2025-01-02T03:04:05Z");
    EXPECT_EQ(r->last_active_at, "2025-01-02T03:53:20Z");

    // Rewritten without a title and with another first prompt: the old title and prompt stay.
    write_file(p, lines({user("a different start", {{"timestamp", "2024-12-01T00:00:00Z"}})}));
    // This time is older than both earlier ones. The file must still be read, because the mark is
    // compared for equality and not for being newer.
    set_mtime(p, 1735700000);
    EXPECT_EQ(import(), 1u);
    r = row(kSession);
    EXPECT_EQ(r->title, "Named");
    EXPECT_EQ(r->first_prompt, "no timestamp here");
    EXPECT_EQ(r->started_at, "2024-12-01T00:00:00Z");  // the earlier start wins
    EXPECT_EQ(r->last_active_at, "2025-01-02T03:53:20Z");  // the later activity wins

    // A stored mark that is not text is no file's mark: the chat is read again.
    EXPECT_EQ(import(), 0u);
    // X'00' is a blob, so the column holds a value of the wrong type rather than NULL. The import
    // must treat it as no match, not as an error, and then store a proper mark.
    ASSERT_TRUE(db.execute("UPDATE sessions SET transcript_mark = X'00' WHERE id = ?1", std::string(kSession)).ok());
    EXPECT_EQ(import(), 1u);
    EXPECT_EQ(row(kSession)->mark, std::to_string(fs::file_size(p)) + ":1735700000");
}

TEST_F(TranscriptImportTest, AnotherProjectDoesNotTakeOverAChat) {
    fs::path p = folder / (std::string(kSession) + ".jsonl");
    write_file(p, lines({user("hello")}));
    EXPECT_EQ(import(), 1u);
    int64_t other = *ensure_project(db, "/w/other");
    // The file has to change here. With the old mark still valid it would be skipped, and the test
    // would pass without the second import ever touching the chat.
    write_file(p, lines({user("hello"), user("more")}));
    set_mtime(p, 1735790000);
    ASSERT_TRUE(import_transcripts(db, other, folder).ok());
    EXPECT_EQ(row(kSession)->project_id, project);
}

TEST_F(TranscriptImportTest, AFileWithNothingWorthAChatIsReadAgainEachTime) {
    fs::path p = folder / (std::string(kSession) + ".jsonl");
    write_file(p, lines({assistant("only the assistant")}));
    // Without a row there is nowhere to keep a mark, so nothing can tell the next import to skip
    // this file.
    EXPECT_EQ(import(), 0u);
    EXPECT_FALSE(row(kSession));
    // A folder that does not exist counts as one without transcripts: the result is zero, not an
    // error.
    EXPECT_EQ(import_transcripts(db, project, root / "no-such-folder").value(), 0u);
}

TEST_F(TranscriptImportTest, GeneratedFolderGivesTheExpectedChats) {
    bench::ClaudeGenOptions o;
    o.projects = 3;
    o.transcripts = 30;
    o.large_transcripts = 2;
    o.large_bytes = 3 << 20;
    o.small_total_bytes = 3 << 20;
    o.memory_files = 0;
    o.scratch_folders = 0;
    auto gen = bench::generate_claude_folder(root / "claude", o);
    uint64_t written = 0;
    // All folders go into the same project, since only the chats matter here. The sum has to match
    // the number of chats expected from the generator's own records.
    for (const auto& f : gen.folders) written += import_transcripts(db, project, f.dir).value();
    uint64_t chats = 0;
    for (const auto& t : gen.transcripts) {
        auto r = row(t.session_id);
        if (!t.is_chat) {
            EXPECT_FALSE(r) << t.path;
            continue;
        }
        ++chats;
        ASSERT_TRUE(r) << t.path;
        EXPECT_EQ(r->started_at, t.started_at);
        EXPECT_EQ(r->cwd, t.cwd);
        // Without a newline find() returns npos, and substr then keeps the whole text. The cut
        // below repeats the rule of 199 bytes plus an ellipsis.
        std::string prompt = t.first_prompt.substr(0, t.first_prompt.find('\n'));
        if (prompt.size() > 200) prompt = prompt.substr(0, 199) + "\xE2\x80\xA6";
        EXPECT_EQ(r->first_prompt, prompt);
        // The title is the best one among the lines the reader sees: the head, and the tail of a large file.
        std::optional<std::string> want;
        int best = 0;
        for (const auto& tl : t.titles) {
            bool seen = tl.line < 400 || (t.bytes > 524288 && tl.offset > t.bytes - 524288);
            // With >= a later title of equal priority replaces an earlier one, the same rule the
            // reader follows.
            if (seen && tl.priority >= best) {
                want = tl.text;
                best = tl.priority;
            }
        }
        EXPECT_EQ(r->title, want) << t.path;
    }
    EXPECT_EQ(written, chats);
    // Keeps the comparison from passing on an almost empty set: the generator must have produced
    // more than 20 real chats.
    EXPECT_GT(chats, 20u);
}

}  // namespace
}  // namespace noverra::test
