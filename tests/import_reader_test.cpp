// The readers under the import: streamed lines, file tails, folder names,
// scratch locations, transcript names, memory-file front matter and hashes.
#include <unistd.h>

#include "noverra/import.hpp"
#include "support/fixture.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

class ImportReaderTest : public NoverraTest {};

// Reads until the first result that is not a line. Lines are copied out because the reader moves
// on. The flag is only ever set to true, so the caller has to start it at false.
std::vector<std::string> all_lines(LineReader& r, bool* any_truncated = nullptr) {
    std::vector<std::string> out;
    while (r.next() == LineReader::Next::line) {
        out.emplace_back(r.line());
        if (any_truncated && r.truncated()) *any_truncated = true;
    }
    return out;
}

TEST_F(ImportReaderTest, LineReaderSplitsAtLineFeedsAcrossBufferRefills) {
    // Two buffers and 17 bytes: wherever the line starts, it spans more than one refill and does
    // not end neatly on a buffer border.
    std::string big(LineReader::BUFFER_SIZE * 2 + 17, 'x');
    std::string text = "first\r\n\n" + big + "\nlast without newline";
    fs::path p = root / "t.jsonl";
    write_file(p, text);
    auto r = LineReader::open(p);
    ASSERT_TRUE(r);
    auto lines = all_lines(*r);
    // An empty line counts as a line, and so does the last one, which has no line feed.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "first\r");  // the carriage return is the caller's business
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], big);
    EXPECT_EQ(lines[3], "last without newline");
    // Asking again after the end keeps giving the end.
    EXPECT_EQ(r->next(), LineReader::Next::end);
    // The offset counts bytes consumed, line feeds included, so at the end it equals the file
    // size.
    EXPECT_EQ(r->offset(), text.size());
}

TEST_F(ImportReaderTest, LineReaderCutsOverlongLinesAndGoesOn) {
    std::string big(LineReader::BUFFER_SIZE * 3, 'y');
    fs::path p = root / "t.jsonl";
    write_file(p, "short\n" + big + "\nafter\n");
    // The second argument is the longest line kept, in bytes. The long line is far over it and
    // also larger than the buffer.
    auto r = LineReader::open(p, 1000);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->next(), LineReader::Next::line);
    EXPECT_FALSE(r->truncated());
    ASSERT_EQ(r->next(), LineReader::Next::line);
    EXPECT_TRUE(r->truncated());
    // The first 1000 bytes are kept and the rest is dropped up to the line feed, so the next line
    // is "after" and not the remainder of this one.
    EXPECT_EQ(r->line(), big.substr(0, 1000));
    ASSERT_EQ(r->next(), LineReader::Next::line);
    // The truncated flag belongs to the current line and must be cleared for the next.
    EXPECT_FALSE(r->truncated());
    EXPECT_EQ(r->line(), "after");
    // The line feed closing the file does not start another, empty line.
    EXPECT_EQ(r->next(), LineReader::Next::end);
}

TEST_F(ImportReaderTest, LineReaderMovesOnToAnotherFile) {
    write_file(root / "a", "a1\na2\n");
    write_file(root / "b", std::string(LineReader::BUFFER_SIZE * 2, 'b') + "\nb2");
    LineReader r;
    EXPECT_EQ(r.next(), LineReader::Next::end);  // no file yet
    ASSERT_TRUE(r.reopen(root / "a"));
    ASSERT_EQ(r.next(), LineReader::Next::line);
    EXPECT_EQ(r.line(), "a1");
    // Half way through, another file: it starts from its own beginning.
    ASSERT_TRUE(r.reopen(root / "b"));
    // The 3 extra bytes are the line feed and "b2".
    EXPECT_EQ(r.file_size(), LineReader::BUFFER_SIZE * 2 + 3);
    // The unread "a2" of the first file may still be in the buffer when the reader moves on, and
    // must not appear here.
    EXPECT_EQ(all_lines(r), (std::vector<std::string>{std::string(LineReader::BUFFER_SIZE * 2, 'b'), "b2"}));
    ASSERT_TRUE(r.reopen(root / "a"));
    EXPECT_EQ(all_lines(r), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_FALSE(r.reopen(root / "missing"));
    // After a failed reopen the reader has nothing to give, just like one that never had a file.
    EXPECT_EQ(r.next(), LineReader::Next::end);
}

TEST_F(ImportReaderTest, LineReaderOnEmptyMissingAndFolder) {
    write_file(root / "empty", "");
    auto r = LineReader::open(root / "empty");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->next(), LineReader::Next::end);
    EXPECT_FALSE(LineReader::open(root / "missing"));
    // On POSIX systems a folder can be opened for reading and only the read fails, so open() has
    // to refuse it itself.
    EXPECT_FALSE(LineReader::open(root));
}

TEST_F(ImportReaderTest, FileTailAndWholeUtf8File) {
    write_file(root / "f", "0123456789");
    EXPECT_EQ(read_file_tail(root / "f", 4), "6789");
    // Asking for more than the file holds gives the whole file.
    EXPECT_EQ(read_file_tail(root / "f", 100), "0123456789");
    EXPECT_FALSE(read_file_tail(root / "missing", 4));
    EXPECT_EQ(read_utf8_text_file(root / "f"), "0123456789");
    // One bad byte makes the whole file unreadable as text; the valid "ok" before it is not
    // returned.
    write_file(root / "bad", "ok\xff");
    EXPECT_FALSE(read_utf8_text_file(root / "bad"));
    EXPECT_FALSE(read_utf8_text_file(root));
}

TEST_F(ImportReaderTest, WholeFileIsReadWhateverItsSize) {
    // Around the sizes where a read is cut into pieces, and one much larger.
    for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{300001}}) {
        std::string text;
        // The pattern repeats every 26 bytes, and 16384 is not a multiple of 26, so a piece of
        // that size that was lost, doubled or swapped would change the text.
        for (size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
        write_file(root / "sized", text);
        auto got = read_utf8_text_file(root / "sized");
        // At size 0 the result must be an empty text, not a missing one.
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, text) << size;
    }
}

TEST(ImportNames, SourceHashIsFnv1a64) {
    // With no bytes to mix in, the hash is the FNV-1a starting value itself, written as 16
    // lowercase hex digits.
    EXPECT_EQ(source_hash_text(""), "cbf29ce484222325");
    EXPECT_EQ(source_hash_text("a"), "af63dc4c8601ec8c");
    EXPECT_EQ(source_hash_text("foobar"), "85944171f73967e8");
    // The explicit length keeps the zero byte in the string. Only the width of the result is
    // checked here.
    EXPECT_EQ(source_hash_text(std::string("\0\xff", 2)).size(), 16u);
}

// Characters other than ASCII letters and digits become a dash, so different paths can share one
// encoded name; "/." gives two dashes in a row.
TEST(ImportNames, EncodeProjectDir) {
    EXPECT_EQ(encode_project_dir("/Users/me/my.app"), "-Users-me-my-app");
    EXPECT_EQ(encode_project_dir("/Users/me/.claude"), "-Users-me--claude");
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // \xB6 escape.
    EXPECT_EQ(encode_project_dir("/Users/j\xC3\xB6""e"), "-Users-j-e");
    EXPECT_EQ(encode_project_dir("C:\\Users\\x y"), "C--Users-x-y");
    // The four bytes of the emoji give one dash, and with the slash on either side that makes
    // three.
    EXPECT_EQ(encode_project_dir("/a/\xF0\x9F\x98\x80/b"), "-a---b");  // one dash per character
}

TEST(ImportNames, UuidTextForms) {
    // Braces are accepted only around the form with hyphens. The text ending in a hyphen has the
    // right length of 36, so it shows that the hyphens' places are checked too.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"0198f2a4-5c3e-7abc-8def-0123456789ab", true},
        {"0198F2A4-5C3E-7ABC-8DEF-0123456789AB", true},
        {"0198f2a45c3e7abc8def0123456789ab", true},
        {"{0198f2a4-5c3e-7abc-8def-0123456789ab}", true},
        {"urn:uuid:0198f2a4-5c3e-7abc-8def-0123456789ab", true},
        {"notes", false},
        {"0198f2a4-5c3e-7abc-8def-0123456789a", false},
        {"0198f2a4-5c3e-7abc-8def-0123456789ag", false},
        {"0198f2a45c3e-7abc-8def-0123456789ab-", false},
        {"{0198f2a45c3e7abc8def0123456789ab}", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_uuid_text(c.text), c.ok) << c.text;
}

TEST(ImportNames, NormalizeDirText) {
    // The result ends in exactly one slash. That lets a prefix comparison stop at a folder border:
    // "/tmp/" does not begin "/tmpx/".
    EXPECT_EQ(normalize_dir_text("/tmp"), "/tmp/");
    EXPECT_EQ(normalize_dir_text("/tmp//"), "/tmp/");
    EXPECT_EQ(normalize_dir_text(""), "/");
    EXPECT_EQ(normalize_dir_text("C:\\Temp\\x\\"), "C:/Temp/x/");
}

TEST_F(ImportReaderTest, ScratchDirs) {
    // The trailing slash is deliberate: "/scratch/me/T" without one must still match, while
    // "/scratch/me/Tx" must not.
    setenv("TMPDIR", "/scratch/me/T/", 1);
    // Letter case is ignored for paths with a drive letter and matters for the others, so "/TMP/x"
    // is not scratch. The AppData folders count only under a drive letter.
    struct Case {
        const char* path;
        bool scratch;
    } cases[] = {
        {"/tmp", true},
        {"/tmp/x", true},
        {"/tmpx", false},
        {"/private/tmp/x", true},
        {"/var/folders/ab/T/x", true},
        {"/private/var/folders/ab", true},
        {"/scratch/me/T", true},
        {"/scratch/me/Tx", false},
        {"/Users/me/Library/Application Support/Claude/scratch-workspaces/a", true},
        {"/Users/me/library/application support/claude/scratch-workspaces/a", false},
        {"C:\\Users\\me\\AppData\\Local\\Temp\\x", true},
        {"c:/users/me/appdata/roaming/claude/scratch-workspaces/w", true},
        {"/Users/me/AppData/Local/Temp/x", false},
        {"/Users/me/app", false},
        {"/TMP/x", false},
    };
    // EXPECT and not ASSERT, so a failing case cannot leave the function before TMPDIR is unset
    // for the tests that follow.
    for (const auto& c : cases) EXPECT_EQ(is_scratch_dir(c.path), c.scratch) << c.path;
    unsetenv("TMPDIR");
}

TEST_F(ImportReaderTest, ResolveEncodedDirWalksTheDisk) {
    fs::create_directories(root / "w" / "my.app" / "src");
    fs::create_directories(root / "w" / "other");
    std::string want = (root / "w" / "my.app" / "src").string();
    // The encoded name no longer tells "my.app" from "my-app" or "my/app", so the answer has to
    // come from the folders that really exist, starting at the root.
    auto found = resolve_encoded_dir("/", encode_project_dir(want));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->string(), want);
    // A name that only partly matches what exists gives nothing.
    EXPECT_FALSE(resolve_encoded_dir("/", encode_project_dir((root / "w" / "my.app" / "nope").string())));
    // With nothing left to match, the start folder itself is the answer.
    EXPECT_EQ(resolve_encoded_dir(root, "")->string(), root.string());
    // The folder w exists, but each step down needs its leading dash, which stands for the slash.
    EXPECT_FALSE(resolve_encoded_dir(root, "w"));
}

TEST_F(ImportReaderTest, ResolveEncodedDirBacktracks) {
    // "-a-b" may be "a-b" or "a/b": a dead end under the first must not stop the walk.
    fs::create_directories(root / "a-b");
    fs::create_directories(root / "a" / "b" / "c");
    // The folder "a-b" uses up "-a-b" but has no "c" inside, so the walk has to return and try
    // "a", then "b", then "c".
    auto found = resolve_encoded_dir(root, "-a-b-c");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, root / "a" / "b" / "c");
}

// The expected values are given by position: name, description, body, type, origin session,
// modified.
struct FrontMatterCase {
    const char* label;
    std::string text;
    std::string file_name;
    ParsedMemoryFile want;
};

TEST(MemoryFrontMatter, Reader) {
    using O = std::optional<std::string>;
    const std::string bom = "\xEF\xBB\xBF";
    // Without a usable value the name comes from the file name, with every trailing ".md" removed
    // ("x.md.md" gives "x"), and the type is "project". A bare empty name falls back like this,
    // but a quoted empty one is kept. Quoted text that is not valid JSON only loses its outer
    // quotes.
    std::vector<FrontMatterCase> cases = {
        {"minimal", "---\nname: a\n---\n\nbody", "f.md", {"a", "", "body", "project", {}, {}}},
        {"full", "---\nname: N\ndescription: D\ntype: feedback\noriginSessionId: s1\nmodified: 2025-01-02\n---\nB\n",
         "f.md", {"N", "D", "B", "feedback", O("s1"), O("2025-01-02")}},
        {"bom then front matter", bom + "---\nname: a\n---\nb", "f.md", {"a", "", "b", "project", {}, {}}},
        {"bom and no front matter", bom + "just text\n", "f.md", {"f", "", bom + "just text", "project", {}, {}}},
        {"no front matter", "  hello\n", "notes.md", {"notes", "", "hello", "project", {}, {}}},
        {"unclosed front matter", "---\nname: a\nbody", "x.md.md", {"x", "", "---\nname: a\nbody", "project", {}, {}}},
        {"five dashes close", "---\nname: a\n-----\nbody", "f.md", {"a", "", "body", "project", {}, {}}},
        {"type at top wins over metadata", "---\ntype: project\nmetadata:\n  type: user\n---\n", "f.md",
         {"f", "", "", "project", {}, {}}},
        {"type under metadata", "---\nmetadata:\n  type: user\n---\n", "f.md", {"f", "", "", "user", {}, {}}},
        {"type is case-sensitive", "---\ntype: User\n---\n", "f.md", {"f", "", "", "project", {}, {}}},
        {"empty name falls back", "---\nname:\n---\n", "f.md", {"f", "", "", "project", {}, {}}},
        {"empty quoted name", "---\nname: \"\"\n---\n", "f.md", {"", "", "", "project", {}, {}}},
        {"json escape", "---\ndescription: \"two\\nlines\"\n---\n", "f.md", {"f", "two\nlines", "", "project", {}, {}}},
        {"quote not a json string", "---\nname: \"word\" more\"\n---\n", "f.md",
         {"word\" more", "", "", "project", {}, {}}},
        {"single quotes", "---\nname: 'it''s'\n---\n", "f.md", {"it''s", "", "", "project", {}, {}}},
        {"colon in value", "---\ndescription: a: b: c\n---\n", "f.md", {"f", "a: b: c", "", "project", {}, {}}},
        {"second name ignored", "---\nname: one\nname: two\n---\n", "f.md", {"one", "", "", "project", {}, {}}},
        {"crlf", "---\r\nname: a\r\ntype: user\r\n---\r\n\r\nbody\r\n", "f.md", {"a", "", "body", "user", {}, {}}},
        {"modified kept as written", "---\nmodified: yesterday\n---\n", "f.md",
         {"f", "", "", "project", {}, O("yesterday")}},
    };
    // Compares field by field, so a failure shows both the case label and the field that differs.
    for (const auto& c : cases) {
        ParsedMemoryFile got = parse_memory_file(c.text, c.file_name);
        EXPECT_EQ(got.name, c.want.name) << c.label;
        EXPECT_EQ(got.description, c.want.description) << c.label;
        EXPECT_EQ(got.body, c.want.body) << c.label;
        EXPECT_EQ(got.type, c.want.type) << c.label;
        EXPECT_EQ(got.origin_session, c.want.origin_session) << c.label;
        EXPECT_EQ(got.modified, c.want.modified) << c.label;
    }
}

// The second argument forces quotes. Without it a value stays bare only if it is plain; an empty
// text, a leading dash, a colon or a non-ASCII letter brings the quotes anyway.
TEST(MemoryFrontMatter, ValueForms) {
    EXPECT_EQ(front_matter_value("My note 1.2_x-y", false), "My note 1.2_x-y");
    EXPECT_EQ(front_matter_value("My note", true), "\"My note\"");
    EXPECT_EQ(front_matter_value("", false), "\"\"");
    EXPECT_EQ(front_matter_value("", true), "\"\"");
    EXPECT_EQ(front_matter_value("-dash", false), "\"-dash\"");
    EXPECT_EQ(front_matter_value("a: b", false), "\"a: b\"");
    EXPECT_EQ(front_matter_value("caf\xC3\xA9", false), "\"caf\xC3\xA9\"");
    EXPECT_EQ(front_matter_value("q\"b\\\b\t\n\f\r\x01", true), "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\"");
    // Both forms read back to the same text.
    for (std::string v : {"plain words", "with: colon", "quote \" and \\ and\nnewline", "caf\xC3\xA9"}) {
        for (bool q : {false, true}) {
            auto parsed = parse_memory_file("---\nname: " + front_matter_value(v, q) + "\n---\n", "f.md");
            // The writer and parse_memory_file must agree: a value that needed quotes but was
            // written bare could come back changed, for example cut at its newline.
            EXPECT_EQ(parsed.name, v) << v << " " << q;
        }
    }
}

}  // namespace
}  // namespace noverra::test
