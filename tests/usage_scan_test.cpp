/*
 * Runs scan_usage over transcript files written below a projects folder and compares what it
 * stores with expected text. A test writes .jsonl lines, calls scan(), then reads usage_daily
 * through rows() and usage_files through files(), which turn table rows into sorted strings. The
 * scan decides whether to read a file from a stored mark of its size and modification second, so
 * tests that rewrite one path also move its time with set_mtime. The table-driven tests keep one
 * database for their whole case list, so a case also shows that the rows of the case before it
 * were replaced.
 */
#include <sys/stat.h>
#include <time.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>

#include "noverra/usage.hpp"
#include "support/fixture.hpp"
#include "support/time_zone.hpp"
#include "support/numbered.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// S1 sorts before S2, so with both in one folder the rows of S1 come first and rows().back()
// belongs to S2.
const std::string S1 = "11111111-1111-4111-8111-111111111111";
const std::string S2 = "22222222-2222-4222-8222-222222222222";

// An assistant line with the members the scan reads.
std::string answer(const std::string& id, int64_t in, int64_t out, int64_t cw = 0, int64_t cr = 0,
                   const std::string& ts = "2025-03-01T10:00:00Z", const std::string& model = "claude-x") {
    // The text ends in three braces that close usage, message and the line. Tests that insert at
    // size() - 2 rely on this: the new member lands after the usage object but still inside
    // message.
    std::string j = R"({"type":"assistant","timestamp":")" + ts + R"(","message":{)";
    // An empty id leaves the member out altogether instead of writing an empty string.
    if (!id.empty()) j += R"("id":")" + id + R"(",)";
    j += R"("model":")" + model + R"(","usage":{"input_tokens":)" + std::to_string(in) +
         R"(,"output_tokens":)" + std::to_string(out) + R"(,"cache_creation_input_tokens":)" + std::to_string(cw) +
         R"(,"cache_read_input_tokens":)" + std::to_string(cr) + "}}}";
    return j;
}

// Holds the database and the paths shared by the tests, with helpers that turn stored rows into
// strings so that a mismatch prints readably.
class UsageScanTest : public NoverraTest {
protected:
    // The base set-up runs before the database is opened and the paths are derived. Only path
    // values are formed for projects and folder; a test that needs them on disk creates them by
    // writing files.
    void SetUp() override {
        NoverraTest::SetUp();
        db = open_db();
        projects = claude / "projects";
        folder = projects / "-work-app";
    }
    void set_tz(const char* zone) { tz.set(zone); }
    // A failed scan is reported as a test failure, and an empty summary is returned so the test
    // can go on. A test that expects an error has to call scan_usage itself.
    UsageScanSummary scan() {
        auto r = scan_usage(db, projects);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_form());
        return r.ok() ? *r : UsageScanSummary{};
    }
    // Puts a newline after each entry, the last one included; tests about an unfinished last line
    // build their content by hand.
    static std::string lines(const Strings& ls) {
        std::string out;
        for (const auto& l : ls) out += l + "\n";
        return out;
    }
    // usage_daily as "file day model input output cache_write cache_read calls", sorted.
    Strings rows() {
        Strings out;
        auto st = db.prepare(
            "SELECT path, day, model, input, output, cache_write, cache_read, calls FROM usage_daily "
            "ORDER BY path, day, model");
        while (*st->step()) {
            std::string path = *st->get_text(0);
            // Only the file name is kept, so equal names in two project folders would look the
            // same here. Tests with several folders compare files() instead.
            std::string r = fs::path(path).filename().string() + " " + *st->get_text(1) + " " + *st->get_text(2);
            // Columns 3 to 7 are the four token sums and the call count, as in "11 22 33 44 2".
            for (int c = 3; c < 8; ++c) r += numbered(" ", *st->get_int(c));
            out.push_back(r);
        }
        return out;
    }
    // usage_files as "path-below-projects session is_sub", sorted.
    Strings files() {
        Strings out;
        auto st = db.prepare("SELECT path, dir, session_id, is_sub FROM usage_files ORDER BY path");
        while (*st->step()) {
            std::string path = *st->get_text(0);
            std::string dir = *st->get_text(1);
            // The folder is the project folder right below the projects folder.
            EXPECT_EQ(fs::path(dir).parent_path(), projects);
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            // It holds for sub-agent files too: their dir is the project folder, not the subagents
            // folder.
            EXPECT_EQ(path.rfind(dir + "/", 0), 0u) << path;
            out.push_back(fs::path(path).lexically_relative(projects).string() + " " + *st->get_text(2) + " " +
                          std::to_string(*st->get_int(3)));
        }
        return out;
    }
    // Builds the mark expected for a file, size:seconds. A 120-byte file changed at second
    // 1700000000 gives "120:1700000000"; fractions of a second are left out.
    static std::string mark_of(const fs::path& p) {
        struct stat sb {};
        EXPECT_EQ(::stat(p.c_str(), &sb), 0);
        return std::to_string(sb.st_size) + ":" + std::to_string(sb.st_mtim.tv_sec);
    }
    // Sets access and modification time to the same whole second. The assertion returns from this
    // helper only, not from the calling test.
    void set_mtime(const fs::path& p, time_t t) {
        utimbuf times{t, t};
        ASSERT_EQ(utime(p.c_str(), &times), 0);
    }
    // Usage is grouped by local day, so UTC makes the expected day equal to the date written in a
    // Z timestamp, whatever zone the machine has.
    ScopedTimeZone tz{"UTC"};
    Database db;
    fs::path projects, folder;
};

// A projects folder that does not exist is not an error: the scan succeeds with zero counts and
// still stores its time.
TEST_F(UsageScanTest, MissingProjectsFolderRecordsTheScan) {
    auto s = scan();
    EXPECT_EQ(s.files, 0u);
    EXPECT_EQ(s.changed, 0u);
    auto at = get_setting(db, "usage_updated_at");
    ASSERT_TRUE(at.ok() && at->has_value());
    // Only the length is checked, since the time varies from run to run: 20 characters, as many as
    // in 2025-03-01T10:00:00Z.
    EXPECT_EQ((*at)->size(), 20u);
}

// Answers a and b share day and model and are summed: 10+1, 20+2, 30+3 and 40+4 with 2 calls.
// Answers c and d share a day but not a model, so they get a row each, and the user line adds
// nothing.
TEST_F(UsageScanTest, SumsPerDayAndModelAndSkipsUnchangedFiles) {
    write_file(folder / (S1 + ".jsonl"),
               lines({answer("a", 10, 20, 30, 40), answer("b", 1, 2, 3, 4),
                      answer("c", 5, 5, 5, 5, "2025-03-02T10:00:00Z"),
                      answer("d", 7, 7, 7, 7, "2025-03-02T11:00:00Z", "claude-y"),
                      R"({"type":"user","message":{"role":"user","content":"hello"}})"}));
    // The id "a" also occurs in the first file. Both answers count, because ids are matched within
    // one file and not across files.
    write_file(folder / (S2 + ".jsonl"), lines({answer("a", 100, 100)}));
    // 2 is SQLite's FULL level. It is checked before the scan so that the same check afterwards
    // proves the level was put back.
    ASSERT_EQ(*db.query_int("PRAGMA synchronous"), std::optional<int64_t>(2));
    auto s = scan();
    EXPECT_EQ(s.files, 2u);
    EXPECT_EQ(s.changed, 2u);
    // The scan relaxes syncing for its own commits only.
    EXPECT_EQ(*db.query_int("PRAGMA synchronous"), std::optional<int64_t>(2));
    EXPECT_EQ(rows(), (Strings{S1 + ".jsonl 2025-03-01 claude-x 11 22 33 44 2",
                               S1 + ".jsonl 2025-03-02 claude-x 5 5 5 5 1",
                               S1 + ".jsonl 2025-03-02 claude-y 7 7 7 7 1",
                               S2 + ".jsonl 2025-03-01 claude-x 100 100 0 0 1"}));
    EXPECT_EQ(files(), (Strings{"-work-app/" + S1 + ".jsonl " + S1 + " 0", "-work-app/" + S2 + ".jsonl " + S2 + " 0"}));
    auto mark = db.query_text("SELECT mark FROM usage_files WHERE session_id = ?1", S2);
    EXPECT_EQ(**mark, mark_of(folder / (S2 + ".jsonl")));

    // Nothing touched: nothing read, nothing rewritten.
    ASSERT_TRUE(db.exec("UPDATE usage_files SET scanned_at = 'before'").ok());
    s = scan();
    EXPECT_EQ(s.files, 2u);
    EXPECT_EQ(s.changed, 0u);
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM usage_files WHERE scanned_at = 'before'"), std::optional<int64_t>(2));

    // A file that grows is read again from the start and its rows replaced.
    {
        // Appending changes the size, so the mark differs even if the write falls within the same
        // second as the first scan.
        std::ofstream f(folder / (S2 + ".jsonl"), std::ios::app);
        f << answer("b", 1, 1) << "\n";
    }
    s = scan();
    EXPECT_EQ(s.changed, 1u);
    // 100+1 for input and output with 2 calls. Adding the new reading onto the old row instead of
    // replacing it would give 201, 201 and 3.
    EXPECT_EQ(rows().back(), S2 + ".jsonl 2025-03-01 claude-x 101 101 0 0 2");
}

// The content and size stay the same throughout, so only the seconds part of the mark can cause a
// new read. The third scan, with nothing moved, finds no change.
TEST_F(UsageScanTest, ChangedModificationSecondAloneRereads) {
    fs::path f = folder / (S1 + ".jsonl");
    write_file(f, lines({answer("a", 1, 1)}));
    set_mtime(f, 1700000000);
    EXPECT_EQ(scan().changed, 1u);
    set_mtime(f, 1700000001);
    EXPECT_EQ(scan().changed, 1u);
    EXPECT_EQ(scan().changed, 0u);
    // A time before 1970 is marked as 0.
    set_mtime(f, -5);
    EXPECT_EQ(scan().changed, 1u);
    auto mark = db.query_text("SELECT mark FROM usage_files");
    EXPECT_EQ(mark->value().substr(mark->value().find(':')), ":0");
}

// Lines with the same id are one answer and count as one call. The line with the largest output
// supplies all values, and among equal outputs the later line wins.
TEST_F(UsageScanTest, OneAnswerOnSeveralLines) {
    struct Case {
        const char* what;
        Strings lines;
        std::string want;
    };
    // In the first case the outputs are 5, 120 and 120, so the third line is taken and input is 3,
    // not 1+2+3. In the last case the line without an id has index 1 and so gets the key "line:1",
    // the same as the explicit id before it; its output 2 beats 1 and one call remains.
    const Case cases[] = {
        {"streamed answer: the last of equal outputs wins",
         {answer("m1", 1, 5), answer("m1", 2, 120), answer("m1", 3, 120)},
         "2025-03-01 claude-x 3 120 0 0 1"},
        {"a smaller later output is dropped",
         {answer("m1", 1, 120), answer("m1", 2, 5)},
         "2025-03-01 claude-x 1 120 0 0 1"},
        {"lines without an id are separate answers, even when identical",
         {answer("", 4, 4), answer("", 4, 4)},
         "2025-03-01 claude-x 8 8 0 0 2"},
        {"a later line moves the answer to its own day and model",
         {answer("m1", 1, 5), answer("m1", 2, 6, 0, 0, "2025-03-05T00:00:00Z", "claude-z")},
         "2025-03-05 claude-z 2 6 0 0 1"},
        {"a line without an id is keyed line:<index>, counting from 0",
         {answer("line:1", 1, 1), answer("", 2, 2)},
         "2025-03-01 claude-x 2 2 0 0 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(folder / (S1 + ".jsonl"), lines(c.lines));
        // Cases can have equal sizes and be written within one second, which would give equal
        // marks and a skipped read. Ten seconds per case index keeps the marks apart. The index
        // comes from the address of c, so the loop must iterate by reference.
        set_mtime(folder / (S1 + ".jsonl"), time(nullptr) + (&c - cases) * 10);
        scan();
        EXPECT_EQ(rows(), Strings{S1 + ".jsonl " + c.want});
    }
}

// Feeds one line at a time to pin down which lines count as an answer and which values are
// replaced by defaults.
TEST_F(UsageScanTest, LineRules) {
    // Has no cache members, so the cases using it expect 0 for both cache columns.
    const std::string ok_usage = R"("usage":{"input_tokens":1,"output_tokens":2})";
    // Both arguments are pasted in as raw JSON members, which lets a case use duplicates, wrong
    // types or invalid bytes that a JSON writer would not produce.
    auto line = [&](const std::string& top, const std::string& msg) {
        return "{" + top + R"(,"message":{)" + msg + "}}";
    };
    const std::string t = R"("type":"assistant","timestamp":"2025-03-01T10:00:00Z")";
    struct Case {
        const char* what;
        std::string line;
        std::string want;  // "" when the line adds nothing
    };
    // Two conditions show up in these cases. The raw text must contain output_tokens: the escaped
    // spelling yields nothing although it decodes to the same name, while the name in an unrelated
    // member is enough. Then message must have a usage member of its own; if that is null, a
    // string or empty, the answer still counts as one call with zero tokens. A count that is
    // negative, fractional, quoted or written as 1e2 becomes 0 without dropping the line.
    const Case cases[] = {
        {"plain", line(t, R"("model":"m",)" + ok_usage), "2025-03-01 m 1 2 0 0 1"},
        {"no model", line(t, ok_usage), "2025-03-01 unknown 1 2 0 0 1"},
        {"model not a string", line(t, R"("model":7,)" + ok_usage), "2025-03-01 unknown 1 2 0 0 1"},
        {"synthetic model", line(t, R"("model":"<synthetic>",)" + ok_usage), ""},
        {"member name only escaped",
         line(t, R"("model":"m","usage":{"input_tokens":1,"output\u005ftokens":2})"), ""},
        {"the member name elsewhere lets the line be read",
         line(t, R"("model":"m","usage":{},"extra":{"output_tokens":9})"), "2025-03-01 m 0 0 0 0 1"},
        {"not JSON", R"({"type":"assistant" "output_tokens")", ""},
        {"trailing text", line(t, R"("model":"m",)" + ok_usage) + " x", ""},
        {"trailing white space", line(t, R"("model":"m",)" + ok_usage) + " \t\r", "2025-03-01 m 1 2 0 0 1"},
        {"a user line", line(R"("type":"user","timestamp":"2025-03-01T10:00:00Z")", ok_usage), ""},
        {"type not a string", line(R"("type":1,"timestamp":"2025-03-01T10:00:00Z")", ok_usage), ""},
        {"no message",
         R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","usage":{"output_tokens":1}})", ""},
        {"message not an object",
         R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","message":[{"usage":{"output_tokens":1}}]})", ""},
        {"no usage", line(t, R"("model":"m","output_tokens":3)"), ""},
        {"usage of another type counts zero", line(t, R"("model":"m","usage":"output_tokens")"),
         "2025-03-01 m 0 0 0 0 1"},
        {"usage null counts zero", line(t, R"("model":"m","usage":null,"x":"output_tokens")"),
         "2025-03-01 m 0 0 0 0 1"},
        {"usage nested deeper is not the usage",
         line(t, R"("model":"m","content":{"usage":{"output_tokens":1}})"), ""},
        {"counts that are not non-negative integers",
         line(t, R"("model":"m","usage":{"input_tokens":-1,"output_tokens":2.5,"cache_creation_input_tokens":"3","cache_read_input_tokens":1e2})"),
         "2025-03-01 m 0 0 0 0 1"},
        {"all four counts",
         line(t, R"("model":"m","usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4,"other":{"input_tokens":9}})"),
         "2025-03-01 m 1 2 3 4 1"},
        {"later duplicate members win",
         R"({"type":"user","type":"assistant","timestamp":"x","timestamp":"2025-03-01T10:00:00Z","message":{"model":"a","model":"b","usage":{"output_tokens":5,"output_tokens":6}}})",
         "2025-03-01 b 0 6 0 0 1"},
        {"a later duplicate usage replaces all counts",
         line(t, R"("model":"m","usage":{"input_tokens":5,"output_tokens":6},"usage":{"output_tokens":1})"),
         "2025-03-01 m 0 1 0 0 1"},
        {"a later duplicate message replaces the first",
         R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","message":{"model":"m","usage":{"output_tokens":1}},"message":{"model":"n"}})",
         ""},
        {"a later duplicate type that is not assistant",
         R"({"type":"assistant","type":"user","timestamp":"2025-03-01T10:00:00Z","message":{"usage":{"output_tokens":1}}})",
         ""},
        {"top-level array", "[" + line(t, ok_usage) + "]", ""},
        {"no timestamp", line(R"("type":"assistant")", ok_usage), ""},
        {"timestamp not a string", line(R"("type":"assistant","timestamp":1740823200)", ok_usage), ""},
        {"invalid UTF-8", line(t, "\"model\":\"m\xff\"," + ok_usage), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(folder / (S1 + ".jsonl"), c.line + "\n");
        set_mtime(folder / (S1 + ".jsonl"), time(nullptr) + (&c - cases) * 10);
        // The file counts as changed even when its line adds nothing, because the summary counts
        // files read anew and not rows stored. Without the new read, the rows of the case before
        // would remain.
        EXPECT_EQ(scan().changed, 1u);
        EXPECT_EQ(rows(), c.want.empty() ? Strings{} : Strings{S1 + ".jsonl " + c.want});
    }
}

// Checks which timestamp forms are accepted and that the day is taken in the local zone, after the
// offset in the text has been applied.
TEST_F(UsageScanTest, TimestampsAndLocalDays) {
    struct Case {
        // POSIX zone strings count westward, so "UTC-1" is one hour ahead of UTC and "UTC+5" five
        // hours behind.
        const char* tz;
        std::string ts;
        std::string day;  // "" when the line is skipped
    };
    // With UTC-1, 23:30Z is 00:30 on the next day; with UTC+5, 03:00Z is 22:00 on the day before.
    // An offset in the text works the same way: 23:30-01:00 is 00:30Z on March 2. Second 60 is
    // accepted, but hour 24, a missing zone, a dot without digits, an offset without a colon and a
    // trailing space each cause the line to be skipped.
    const Case cases[] = {
        {"UTC-1", "2025-03-01T23:30:00Z", "2025-03-02"},  // one hour east of UTC
        {"UTC", "2025-03-01T23:30:00Z", "2025-03-01"},
        {"UTC+5", "2025-03-01T03:00:00Z", "2025-02-28"},
        {"UTC", "2025-03-01t23:30:00z", "2025-03-01"},
        {"UTC", "2025-03-01 23:30:00.123456+02:00", "2025-03-01"},
        {"UTC", "2025-03-01T23:30:00-01:00", "2025-03-02"},
        {"UTC", "2024-02-29T12:00:00Z", "2024-02-29"},
        {"UTC", "2016-12-31T23:59:60Z", "2016-12-31"},
        {"Europe/Berlin", "2025-07-01T22:30:00Z", "2025-07-02"},  // summer time: two hours east
        {"Europe/Berlin", "2025-01-01T22:30:00Z", "2025-01-01"},
        {"UTC", "2025-02-29T12:00:00Z", ""},
        {"UTC", "2025-13-01T12:00:00Z", ""},
        {"UTC", "2025-03-01T24:00:00Z", ""},
        {"UTC", "2025-03-01T12:00:00", ""},
        {"UTC", "2025-03-01T12:00:00.Z", ""},
        {"UTC", "2025-03-01T12:00Z", ""},
        {"UTC", "2025-03-01T12:00:00+0100", ""},
        {"UTC", "2025-03-01", ""},
        {"UTC", "2025-03-01T12:00:00Z ", ""},
        {"UTC", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.ts);
        set_tz(c.tz);
        write_file(folder / (S1 + ".jsonl"), answer("a", 1, 1, 0, 0, c.ts) + "\n");
        // The first two cases write identical text and differ only in zone. The zone is not part
        // of the mark, so without a new modification time the second case would keep the day of
        // the first.
        set_mtime(folder / (S1 + ".jsonl"), time(nullptr) + (&c - cases) * 10);
        scan();
        EXPECT_EQ(rows(), c.day.empty() ? Strings{} : Strings{S1 + ".jsonl " + c.day + " claude-x 1 1 0 0 1"});
    }
}

TEST_F(UsageScanTest, LinesAcrossBufferBoundaries) {
    // Lines longer than the read buffer, a CRLF ending, and a last line without a newline.
    std::string big(20000, 'x');
    std::string content;
    // The padding grows by 397 characters per user line and 401 per answer, which shifts the line
    // ends to many different offsets. The longest paddings are 49*397 = 19453 and 49*401 = 19649,
    // both within the 20000 characters of big.
    for (int i = 0; i < 50; ++i) {
        content += R"({"type":"user","message":{"content":")" + big.substr(0, static_cast<size_t>(i) * 397) + "\"}}\n";
        std::string a = answer("id" + std::to_string(i), 1, 2);
        a.insert(a.size() - 2, R"(,"content":")" + big.substr(0, static_cast<size_t>(i) * 401) + "\"");
        content += a + (i % 2 ? "\r\n" : "\n");
    }
    content += answer("last", 1000, 1000);
    write_file(folder / (S1 + ".jsonl"), content);
    scan();
    // Fifty answers of 1 and 2 plus the last one of 1000 and 1000: 50+1000 = 1050, 100+1000 =
    // 1100, and 51 calls. A lost last line or a mishandled CRLF would show in these sums.
    EXPECT_EQ(rows(), Strings{S1 + ".jsonl 2025-03-01 claude-x 1050 1100 0 0 51"});
}

TEST_F(UsageScanTest, OverlongLineIsSkippedButKeepsItsIndex) {
    // Lines past the reader's limit are not held whole; such a line adds nothing.
    std::string huge = answer("huge", 1, 1);
    // 9u << 20 is 9437184 characters, about 9 MiB of padding placed inside message, so the line
    // would be a valid answer but for its length.
    huge.insert(huge.size() - 2, R"(,"content":")" + std::string(9u << 20, 'x') + "\"");
    write_file(folder / (S1 + ".jsonl"), lines({huge, answer("", 2, 2), answer("line:1", 3, 1)}));
    scan();
    // The long line is index 0, so the line without an id is keyed "line:1" and meets the explicit
    // "line:1", whose smaller output 1 is dropped. If the skipped line took no index, the keys
    // would differ and the row would read 5 3 0 0 2.
    EXPECT_EQ(rows(), Strings{S1 + ".jsonl 2025-03-01 claude-x 2 2 0 0 1"});
}

// Lays out wanted and unwanted files side by side and checks the exact set recorded. A transcript
// is a .jsonl file named by a UUID in one of several spellings, or a .jsonl file in a chat's
// subagents folder, which is recorded under that chat's id with is_sub 1.
TEST_F(UsageScanTest, WhichFoldersAndFilesAreTranscripts) {
    const std::string upper = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    const std::string plain = "0123456789abcdef0123456789ABCDEF";
    const std::string braced = "{33333333-3333-4333-8333-333333333333}";
    const std::string urn = "urn:uuid:44444444-4444-4444-8444-444444444444";
    const std::string one = lines({answer("a", 1, 1)});
    // Upper case, no hyphens, braces and the urn:uuid: prefix are all accepted, and session_id
    // keeps the spelling of the file name.
    for (const auto& name : {upper, plain, braced, urn}) write_file(folder / (name + ".jsonl"), one);
    write_file(folder / (S1 + ".jsonl"), one);
    write_file(folder / (S1 + "/subagents/agent-1.jsonl"), one);
    write_file(folder / (S1 + "/subagents/agent-2.json"), one);
    write_file(folder / (S1 + "/other/agent-3.jsonl"), one);
    write_file(folder / (S2 + "/notes.txt"), one);  // a chat folder without sub-agents
    write_file(folder / "notes.jsonl", one);
    write_file(folder / (S2 + ".json"), one);
    write_file(folder / (S2 + ".txt.jsonl"), one);
    write_file(folder / "11111111-1111-4111-8111-11111111111.jsonl", one);  // one digit short
    write_file(folder / "memory/MEMORY.md", "# notes\n");
    write_file(folder / ("memory/" + S2 + ".jsonl"), one);
    write_file(projects / ("loose-" + S1 + ".jsonl"), one);
    write_file(projects / (S1 + ".jsonl"), one);  // a file at the top is no project folder
    // These folder names alone mark a project as scratch; no native_dirs row exists for them.
    for (const char* scratch : {"-private-tmp-x", "-tmp-y", "-var-folders-zz-T", "-private-var-folders-q",
                                "-Users-ana-Library-Application-Support-Claude-scratch-workspaces-x1",
                                "C--Users-ana-AppData-Local-Temp-w", "C--Users-ana-AppData-Roaming-Claude-scratch-workspaces-v"})
        write_file(projects / scratch / (S1 + ".jsonl"), one);
    write_file(projects / "-work-tmpfolder" / (S1 + ".jsonl"), one);  // only looks like a scratch name
    write_file(projects / "-work-scratch" / (S1 + ".jsonl"), one);
    write_file(projects / "-work-kept" / (S1 + ".jsonl"), one);
    write_file(projects / "-work-nocwd" / (S1 + ".jsonl"), one);
    // A recorded cwd can decide where the folder name does not: -work-scratch looks ordinary but
    // is left out for its cwd below /tmp. A NULL cwd leaves the folder in.
    ASSERT_TRUE(db.execute("INSERT INTO native_dirs (dir, cwd) VALUES (?1, '/tmp/work/scratch'), (?2, '/work/kept'), "
                           "(?3, NULL)",
                           (projects / "-work-scratch").string(), (projects / "-work-kept").string(),
                           (projects / "-work-nocwd").string())
                    .ok());
    // A link to a project folder is followed, so the six transcripts of -work-app appear a second
    // time under the link's own name. The dangling link below must be passed over without failing
    // the scan.
    fs::create_symlink(folder, projects / "-work-link");
    fs::create_symlink(projects / "missing", projects / "-work-dangling");
    // The byte 0xff cannot occur in UTF-8. A folder with such a name is left out, and the rest of
    // the scan goes on.
    write_file(projects / "-bad-\xff" / (S1 + ".jsonl"), one);

    auto s = scan();
    Strings want = {
        "-work-app/" + S1 + "/subagents/agent-1.jsonl " + S1 + " 1",
        "-work-app/" + S1 + ".jsonl " + S1 + " 0",
        "-work-app/" + plain + ".jsonl " + plain + " 0",
        "-work-app/" + upper + ".jsonl " + upper + " 0",
        "-work-app/" + urn + ".jsonl " + urn + " 0",
        "-work-app/" + braced + ".jsonl " + braced + " 0",
        "-work-kept/" + S1 + ".jsonl " + S1 + " 0",
        "-work-link/" + S1 + "/subagents/agent-1.jsonl " + S1 + " 1",
        "-work-link/" + S1 + ".jsonl " + S1 + " 0",
        "-work-link/" + plain + ".jsonl " + plain + " 0",
        "-work-link/" + upper + ".jsonl " + upper + " 0",
        "-work-link/" + urn + ".jsonl " + urn + " 0",
        "-work-link/" + braced + ".jsonl " + braced + " 0",
        "-work-nocwd/" + S1 + ".jsonl " + S1 + " 0",
        "-work-tmpfolder/" + S1 + ".jsonl " + S1 + " 0",
    };
    // Matches the path order of files(). The list above is not in that order: '.' sorts before
    // '/', so a chat's own file comes before its sub-agent files.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files(), want);
    EXPECT_EQ(s.files, want.size());
    EXPECT_EQ(s.changed, want.size());
}

// A project whose cwd lies below TMPDIR is scratch. The variable is read anew by each scan, so
// unsetting it brings the same folder back in.
TEST_F(UsageScanTest, ScratchCwdFollowsTmpdir) {
    fs::path tmp = root / "scratch-tmp";
    write_file(projects / "-x" / (S1 + ".jsonl"), lines({answer("a", 1, 1)}));
    ASSERT_TRUE(db.execute("INSERT INTO native_dirs (dir, cwd) VALUES (?1, ?2)", (projects / "-x").string(),
                           (tmp / "proj").string())
                    .ok());
    const char* old = std::getenv("TMPDIR");
    // Copies the value, because the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    // The two trailing slashes check that the comparison with the cwd ignores them.
    setenv("TMPDIR", (tmp.string() + "//").c_str(), 1);
    EXPECT_EQ(scan().files, 0u);
    unsetenv("TMPDIR");
    EXPECT_EQ(scan().files, 1u);
    // Puts the variable back for later tests. If it was not set before, the unsetenv above has
    // already restored that state.
    if (saved) setenv("TMPDIR", saved->c_str(), 1);
}

// An emptied file is read again and its daily rows go away, while the usage of a deleted file
// stays as history.
TEST_F(UsageScanTest, EmptiedFileLosesItsRowsDeletedFileKeepsThem) {
    fs::path a = folder / (S1 + ".jsonl");
    fs::path b = folder / (S2 + ".jsonl");
    write_file(a, lines({answer("a", 1, 1)}));
    write_file(b, lines({answer("b", 2, 2)}));
    scan();
    ASSERT_EQ(rows().size(), 2u);
    write_file(a, "");
    fs::remove(b);
    auto s = scan();
    // Only the emptied file is still on disk, so it alone is counted, although usage_files keeps a
    // row for both.
    EXPECT_EQ(s.files, 1u);
    EXPECT_EQ(s.changed, 1u);
    EXPECT_EQ(rows(), Strings{S2 + ".jsonl 2025-03-01 claude-x 2 2 0 0 1"});
    EXPECT_EQ(*db.query_int("SELECT COUNT(*) FROM usage_files"), std::optional<int64_t>(2));
    EXPECT_EQ(**db.query_text("SELECT mark FROM usage_files WHERE session_id = ?1", S1), mark_of(a));
    EXPECT_EQ(mark_of(a).substr(0, 2), "0:");
    // The mark is stored for an empty file too; without it the file would be read again on each
    // scan.
    EXPECT_EQ(scan().changed, 0u);
}

// Makes one insert fail midway and checks that rows, mark and scan time are as before, then that a
// later scan catches up.
TEST_F(UsageScanTest, StoreFailureEndsTheScanAndKeepsTheFileAsItWas) {
    fs::path a = folder / (S1 + ".jsonl");
    write_file(a, lines({answer("a", 1, 1)}));
    scan();
    ASSERT_TRUE(db.exec("UPDATE settings SET value = 'before' WHERE key = 'usage_updated_at'").ok());
    std::string old_mark = **db.query_text("SELECT mark FROM usage_files");
    write_file(a, lines({answer("a", 1, 1), answer("b", 5, 5, 0, 0, "2025-04-01T00:00:00Z")}));
    // Refuses only the April row. The March row is acceptable, so this shows whether the file's
    // rows are stored together or not at all.
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON usage_daily WHEN new.day = '2025-04-01' "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END")
                    .ok());
    auto r = scan_usage(db, projects);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_form(), "disk says no");
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open, so the scan
    // has to roll back itself before it returns.
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(*db.query_int("PRAGMA synchronous"), std::optional<int64_t>(2));
    EXPECT_EQ(rows(), Strings{S1 + ".jsonl 2025-03-01 claude-x 1 1 0 0 1"});
    // The old mark no longer matches the file, which is what makes the scan after the trigger is
    // dropped read it again.
    EXPECT_EQ(**db.query_text("SELECT mark FROM usage_files"), old_mark);
    EXPECT_EQ(**get_setting(db, "usage_updated_at"), "before");

    ASSERT_TRUE(db.exec("DROP TRIGGER refuse").ok());
    EXPECT_EQ(scan().changed, 1u);
    EXPECT_EQ(rows().size(), 2u);
}

}  // namespace
}  // namespace noverra::test
