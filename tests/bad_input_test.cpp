// Input as users really produce it: lines longer than any buffer, times at the
// edges of the calendar, and Claude Code's files deleted, cut, grown or replaced
// between the listing of a folder and the reading of a file, or while one is read.
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "noverra/import.hpp"
#include "noverra/mnem.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kSession = "0198f2a4-5c3e-7abc-8def-0123456789ab";

std::string user(const std::string& text) { return json{{"type", "user"}, {"message", {{"content", text}}}}.dump(); }
std::string assistant(const std::string& text) {
    return json{{"type", "assistant"}, {"message", {{"content", text}}}}.dump();
}
std::string lines(const std::vector<std::string>& ls) {
    std::string out;
    for (const auto& l : ls) out += l + "\n";
    return out;
}
// Numbered lines of `width` bytes each (line feed included).
std::vector<std::string> numbered(size_t count, size_t width, char fill) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) {
        std::string l = std::to_string(i) + ":";
        l.resize(width - 1, fill);
        out.push_back(l);
    }
    return out;
}
std::vector<std::string> read_rest(LineReader& r) {
    std::vector<std::string> out;
    for (;;) {
        auto n = r.next();
        EXPECT_NE(n, LineReader::Next::error);
        if (n != LineReader::Next::line) return out;
        out.emplace_back(r.line());
    }
}

class BadInputTest : public NoverraTest {};

// ---------------------------------------------------------------------------
// Faults the fuzzing found

// A reader of whole lines passes the largest size_t as its limit; growing the
// buffer for a line longer than it used to wrap around, shrink the buffer and
// read past its end.
TEST_F(BadInputTest, WholeLinesLongerThanTheReadBuffer) {
    std::string big(LineReader::BUFFER_SIZE * 3 + 5, 'w');
    write_file(root / "t.jsonl", "a\n" + big + "\nb");
    auto r = LineReader::open(root / "t.jsonl", std::numeric_limits<size_t>::max());
    ASSERT_TRUE(r);
    EXPECT_EQ(read_rest(*r), (std::vector<std::string>{"a", big, "b"}));
    EXPECT_EQ(r->offset(), big.size() + 4);

    // The same through the chat pages Claude reads: a long answer, then the talk goes on.
    std::string answer = std::string(100000, 'a') + "END";
    write_file(root / "chat.jsonl", lines({assistant(answer), user("after")}));
    auto page = read_chat_page((root / "chat.jsonl").string(), 1);
    ASSERT_TRUE(page.ok()) << page.error().full_form();
    EXPECT_EQ(page->text, "CLAUDE: " + std::string(2666, 'a') + "\n[\xE2\x80\xA6]\n" + std::string(1330, 'a') +
                              "END\n\nUSER: after\n\n");
}

// Stored times are compared as text, so every one keeps the 20-character form,
// also for instants before the year 0 (a transcript time with an offset on
// 0000-01-01) or after 9999 (a file dated far ahead).
TEST_F(BadInputTest, StoreTimesKeepFourDigitYears) {
    struct Case {
        int64_t at;
        const char* want;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
        {-62167219201, "0000-01-01T00:00:00Z"},
        {std::numeric_limits<int64_t>::min(), "0000-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, "9999-12-31T23:59:59Z"},
        {std::numeric_limits<int64_t>::max(), "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.at), c.want) << c.at;

    fs::path p = root / "t.jsonl";
    write_file(p, lines({json{{"type", "user"}, {"timestamp", "0000-01-01T00:30:00+01:00"}, {"message", {{"content", "hi"}}}}
                             .dump()}));
    auto info = parse_transcript(p);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->started_at, "0000-01-01T00:00:00Z");
}

// ---------------------------------------------------------------------------
// A file that changes while the line reader is in it

TEST_F(BadInputTest, LineReaderWhileTheFileChanges) {
    // More than one buffer of lines, so that the change is met by a later read.
    const std::vector<std::string> original = numbered(4000, 40, 'o');
    const std::vector<std::string> added = numbered(3, 40, 'n');
    fs::path p = root / "t.jsonl";
    enum class Expect { unchanged, then_added, cut_short };
    struct Case {
        const char* what;
        std::function<void()> change;
        Expect expect;
    } cases[] = {
        {"deleted", [&] { fs::remove(p); }, Expect::unchanged},
        {"replaced by a rename", [&] {
             write_file(root / "new", lines(added));
             fs::rename(root / "new", p);
         }, Expect::unchanged},
        {"grown", [&] {
             std::ofstream f(p, std::ios::binary | std::ios::app);
             f << lines(added);
         }, Expect::then_added},
        {"emptied", [&] { fs::resize_file(p, 0); }, Expect::cut_short},
        {"cut inside a line", [&] { fs::resize_file(p, 40 * 2000 + 17); }, Expect::cut_short},
        // Cut below where the reader is, then written again: the reader is past the new end.
        {"cut below the reader, then grown", [&] {
             fs::resize_file(p, 40);
             std::ofstream f(p, std::ios::binary | std::ios::app);
             f << lines(added);
         }, Expect::cut_short},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(p, lines(original));
        auto r = LineReader::open(p);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->next(), LineReader::Next::line);
        EXPECT_EQ(r->line(), original[0]);
        c.change();
        std::vector<std::string> rest = read_rest(*r);
        rest.insert(rest.begin(), original[0]);
        switch (c.expect) {
        case Expect::unchanged:
            EXPECT_EQ(rest, original);
            break;
        case Expect::then_added: {
            std::vector<std::string> want = original;
            want.insert(want.end(), added.begin(), added.end());
            EXPECT_EQ(rest, want);
            break;
        }
        case Expect::cut_short:
            // What was read before the change is kept: whole lines, then perhaps
            // the start of one; never a line made up of two files.
            ASSERT_LT(rest.size(), original.size());
            for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], original[i].substr(0, rest[i].size())) << i;
            EXPECT_LE(r->offset(), lines(original).size());
            break;
        }
        EXPECT_EQ(r->next(), LineReader::Next::end);
    }
}

// ---------------------------------------------------------------------------
// Transcripts that change between imports

class ChangingTranscriptTest : public BadInputTest {
protected:
    void SetUp() override {
        BadInputTest::SetUp();
        db = open_db();
        project = *ensure_project(db, "/w/app");
        folder = root / "projects" / "-w-app";
        fs::create_directories(folder);
        path = folder / (std::string(kSession) + ".jsonl");
    }
    uint64_t import() {
        auto n = import_transcripts(db, project, folder);
        EXPECT_TRUE(n.ok()) << n.error().full_form();
        return n.ok() ? *n : 0;
    }
    std::string row() {
        auto t = db.query_text(
            "SELECT COALESCE(title, '-') || '|' || COALESCE(first_prompt, '-') || '|' || transcript_mark "
            "FROM sessions WHERE id = ?1",
            std::string(kSession));
        return t.ok() && *t ? **t : "no row";
    }
    std::string mark() { return transcript_mark(path).value_or("none"); }

    Database db;
    int64_t project = 0;
    fs::path folder, path;
};

TEST_F(ChangingTranscriptTest, ShrunkGoneAndBackAgain) {
    // Large enough that its title is found in the tail.
    std::string filler = assistant(std::string(300000, 'f'));
    std::string text = lines({user("first prompt"), filler, filler, R"({"type":"ai-title","aiTitle":"Late title"})"});
    write_file(path, text);
    EXPECT_EQ(import(), 1u);
    EXPECT_EQ(row(), "Late title|first prompt|" + mark());

    // Cut in the middle of a line, far below its old size: read again, what was found stays.
    fs::resize_file(path, user("first prompt").size() + 1000);
    EXPECT_EQ(import(), 1u);
    EXPECT_EQ(row(), "Late title|first prompt|" + mark());

    // Listed, but gone when it is read (its name now a link to nothing): passed over.
    std::string before = row();
    fs::remove(path);
    fs::create_symlink(root / "nowhere.jsonl", path);
    EXPECT_EQ(import(), 0u);
    EXPECT_EQ(row(), before);

    // Back under the link: the next import reads it.
    write_file(root / "nowhere.jsonl", lines({user("another start"), R"({"type":"custom-title","customTitle":"Mine"})"}));
    EXPECT_EQ(import(), 1u);
    EXPECT_EQ(row(), "Mine|first prompt|" + mark());

    // Deleted: the chat stays in the store.
    fs::remove(path);
    EXPECT_EQ(import(), 0u);
    EXPECT_EQ(row().substr(0, 18), "Mine|first prompt|");
}

// ---------------------------------------------------------------------------
// Memory files caught while they are written

class ChangingMemoryFileTest : public BadInputTest {
protected:
    void SetUp() override {
        BadInputTest::SetUp();
        db = open_db();
        project = *ensure_project(db, "/w/app");
        dir = root / "projects" / "-w-app" / "memory";
        fs::create_directories(dir);
    }
    ImportSummary run() {
        ImportSummary s;
        Status st = import_memory_files(db, project, dir, s);
        EXPECT_TRUE(st.ok()) << st.error().full_form();
        return s;
    }
    // "status|name|body" of every idea, by name.
    std::vector<std::string> ideas() {
        std::vector<std::string> out;
        auto st = db.prepare("SELECT status || '|' || name || '|' || body FROM memories ORDER BY name, seq");
        while (*st->step()) out.push_back(*st->get_text(0));
        return out;
    }
    Database db;
    int64_t project = 0;
    fs::path dir;
};

TEST_F(ChangingMemoryFileTest, CaughtHalfWrittenThenFinished) {
    const std::string first = "---\nname: Caf\xC3\xA9 rules\n---\nUse the old way.\n";
    const std::string last = "---\nname: Caf\xC3\xA9 rules\n---\nUse the new way.\n";
    struct Case {
        const char* what;
        std::string caught;
        const char* caught_state;  // the idea after the import that caught it
    } cases[] = {
        // An empty file is a file: its idea takes the empty text for a moment.
        {"emptied before writing", "", "reviewed|caught|"},
        // Invalid UTF-8 cannot be read: the file is there, so its idea stays as it was.
        {"cut inside a character", first.substr(0, 14), "reviewed|Caf\xC3\xA9 rules|Use the old way."},
        // Without its closing line the front matter is body text, and the name the file's.
        {"cut inside the front matter", first.substr(0, 13), "reviewed|caught|---\nname: Caf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(db.exec("DELETE FROM memory_versions; DELETE FROM memories").ok());
        write_file(dir / "caught.md", first);
        EXPECT_EQ(run().added, 1u);
        std::string id = *db.query_text("SELECT id FROM memories").value();

        write_file(dir / "caught.md", c.caught);
        run();
        EXPECT_EQ(ideas(), std::vector<std::string>{c.caught_state});

        // Finished: the same idea holds the final text, and the first text is kept as a version.
        write_file(dir / "caught.md", last);
        EXPECT_EQ(run().updated, 1u);
        EXPECT_EQ(ideas(), std::vector<std::string>{"reviewed|Caf\xC3\xA9 rules|Use the new way."});
        EXPECT_EQ(*db.query_text("SELECT id FROM memories").value(), id);
        EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM memory_versions WHERE memory_id = ?1 AND body = 'Use the old way.'",
                                id),
                  1);
    }
}

// Caught cut inside a character, then back with the very bytes it had: the idea
// was never taken for deleted, so nothing is lost on the way.
TEST_F(ChangingMemoryFileTest, CaughtUnreadableThenBackAsItWas) {
    const std::string text = "---\nname: Caf\xC3\xA9 rules\n---\nUse the old way.\n";
    write_file(dir / "caught.md", text);
    EXPECT_EQ(run().added, 1u);
    write_file(dir / "caught.md", text.substr(0, 14));
    EXPECT_EQ(run().archived, 0u);
    write_file(dir / "caught.md", text);
    EXPECT_EQ(run().unchanged, 1u);
    EXPECT_EQ(ideas(), std::vector<std::string>{"reviewed|Caf\xC3\xA9 rules|Use the old way."});
}

TEST_F(ChangingMemoryFileTest, GoneWhenReadOrRenamed) {
    write_file(dir / "a.md", "---\nname: A\n---\nkeep me");
    write_file(dir / "b.md", "---\nname: B\n---\nb");
    EXPECT_EQ(run().added, 2u);

    // Listed, but gone when read (its name now a link to nothing): its idea is archived, not removed.
    fs::remove(dir / "b.md");
    fs::create_symlink(root / "nowhere.md", dir / "b.md");
    // Renamed: the text lives on in the idea of its new name.
    fs::rename(dir / "a.md", dir / "a2.md");
    ImportSummary s = run();
    EXPECT_EQ(s.added, 1u);
    EXPECT_EQ(s.archived, 2u);
    EXPECT_EQ(ideas(), (std::vector<std::string>{"archived|A|keep me", "reviewed|A|keep me", "archived|B|b"}));

    // Back with a change: its idea returns.
    fs::remove(dir / "b.md");
    write_file(dir / "b.md", "---\nname: B\n---\nb again");
    EXPECT_EQ(run().updated, 1u);
    EXPECT_EQ(ideas().back(), "reviewed|B|b again");
}

// ---------------------------------------------------------------------------
// `noverra import` over a folder that changed between two runs

TEST_F(BadInputTest, ImportAfterFilesChangedBetweenRuns) {
    fs::path f = claude / "projects" / encode_project_dir("/w/app");
    auto chat = [](const std::string& prompt) {
        return json{{"type", "user"}, {"cwd", "/w/app"}, {"message", {{"content", prompt}}}}.dump() + "\n";
    };
    std::string s1 = std::string(kSession) + ".jsonl";
    std::string s2 = "0198f2a4-5c3e-7abc-8def-0123456789ac.jsonl";
    write_file(f / s1, chat("one") + chat("two"));
    write_file(f / s2, chat("other chat"));
    write_file(f / "memory" / "a.md", "---\nname: A\n---\nold");
    write_file(f / "memory" / "b.md", "---\nname: B\n---\nb");
    auto r = noverra({"import"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"projects":1,"added":2,"updated":0,"archived":0,"unchanged":0,"chats":2})"));

    // Between the runs: a file replaced by a rename, one deleted, a transcript cut
    // inside its second line, another deleted, and a transcript name left dangling.
    write_file(f / "memory" / "a.tmp", "---\nname: A\n---\nnew");
    fs::rename(f / "memory" / "a.tmp", f / "memory" / "a.md");
    fs::remove(f / "memory" / "b.md");
    fs::resize_file(f / s1, chat("one").size() + 5);
    fs::remove(f / s2);
    fs::create_symlink(root / "missing.jsonl", f / "0198f2a4-5c3e-7abc-8def-0123456789ad.jsonl");
    r = noverra({"import"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"projects":1,"added":0,"updated":1,"archived":1,"unchanged":0,"chats":1})"));
    r = noverra({"import"});
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"projects":1,"added":0,"updated":0,"archived":0,"unchanged":1,"chats":0})"));

    Database db = open_db();
    EXPECT_EQ(*db.query_text("SELECT group_concat(name || '=' || body || '=' || status, ';') FROM "
                             "(SELECT * FROM memories ORDER BY name)")
                   .value(),
              "A=new=reviewed;B=b=archived");
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM sessions"), 2);
    EXPECT_EQ(*db.query_text("SELECT first_prompt FROM sessions WHERE id = ?1", std::string(kSession)).value(), "one");
}

}  // namespace
}  // namespace noverra::test
