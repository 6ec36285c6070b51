/*
 * Fills a store with session rows and transcript files, asks pending_chats for its list, and
 * checks the order, the fields, the total and the folding of repeats. A test describes its chats
 * as ChatRow values; the fixture turns them into rows and files, runs the query and reduces the
 * answer to ids. Selection depends on both the database and the disk, so a row without its
 * transcript file behaves unlike one that has it. The last tests need no store: they call
 * chat_title, clip_first_line and take_chars directly, with limits counted in characters.
 */
#include "noverra/chats.hpp"

#include "support/store_fixture.hpp"
#include "support/numbered.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;

// Filled with designated initializers, which must follow the order of declaration; a new field has
// to fit into the order the tests already use. The defaults describe a chat that was not asked and
// has a small transcript.
struct ChatRow {
    std::string id;
    std::optional<int64_t> project = {};
    std::optional<std::string> title = {};
    std::optional<std::string> first_prompt = {};
    // Also stands in as the time of last activity when last_active_at is left out, so it can
    // decide a row's place in the list.
    std::string started_at = "2025-06-01T10:00:00Z";
    std::optional<std::string> last_active_at = {};
    bool transcript = true;  // write a transcript file for it
    bool asked = false;
    // Stored as catch_up_tries; a chat with one try is still listed as pending and one with two is
    // not.
    int64_t tries = 0;
    // Has no effect when transcript is false, because no file is written then.
    size_t transcript_bytes = 10;
};

class PendingChatsTest : public StoreTest {
protected:
    fs::path transcript_of(const std::string& id) { return root / "transcripts" / (id + ".jsonl"); }
    // The transcript path goes into the row even when no file is written; that is how a test makes
    // a chat whose transcript is missing. A failed assertion here leaves this helper but not the
    // test that called it.
    void add(const ChatRow& c) {
        fs::path t = transcript_of(c.id);
        if (c.transcript) write_file(t, std::string(c.transcript_bytes, 'x'));
        ASSERT_TRUE(db.execute("INSERT INTO sessions (id, project_id, started_at, title, first_prompt, last_active_at,"
                               " transcript_path, ideas_asked_at, catch_up_tries) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                               c.id, c.project, c.started_at, c.title, c.first_prompt, c.last_active_at, t.string(),
                               c.asked ? std::optional<std::string>("2025-06-02T00:00:00Z") : std::nullopt, c.tries)
                        .ok());
    }
    // The link to the chat is origin_session; the status then decides whether the idea keeps the
    // chat off the list.
    void idea(const std::string& id, const std::string& session, const std::string& status) {
        seed_idea(db, {.id = id, .status = status, .origin_session = session});
    }
    // Takes the mode first because the tests vary it most, and hands the arguments to
    // pending_chats in that function's own order. A failed query fails the test and yields an
    // empty result, so a test that expects an error must call pending_chats itself.
    PendingChats pending(PendingMode mode = PendingMode::Pending, uint64_t limit = PENDING_NO_LIMIT,
                         std::optional<std::string> project = std::nullopt) {
        auto r = pending_chats(db, project, limit, mode);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full_form());
        return r.ok() ? *r : PendingChats{};
    }
    static std::vector<std::string> ids(const PendingChats& p) {
        std::vector<std::string> out;
        for (const auto& c : p.chats) out.push_back(c.id);
        return out;
    }
};

TEST_F(PendingChatsTest, FieldsOrderAndSelection) {
    add({.id = "s-old", .project = app, .title = "Old work", .last_active_at = "2025-06-03T00:00:00Z",
         .transcript_bytes = 5000});
    // No last activity and no title: the start time places this chat, and the title comes from the
    // first line of the prompt, trimmed.
    add({.id = "s-new", .project = api, .first_prompt = "  fix the build\nplease", .started_at = "2025-06-05T00:00:00Z"});
    // The most recent chat here, yet absent from the expected list because it already has an idea
    // with status new.
    add({.id = "s-idea", .project = app, .last_active_at = "2025-06-09T00:00:00Z"});
    idea("m00000001", "s-idea", "new");
    add({.id = "s-gone-idea", .project = app, .last_active_at = "2025-06-08T00:00:00Z"});
    // An archived idea does not count as an outcome, so its chat stays in the list and even comes
    // first.
    idea("m00000002", "s-gone-idea", "archived");
    // Has a transcript and no ideas; lacking a project is enough to leave it out.
    add({.id = "s-noproj"});
    add({.id = "s-hidden", .project = app});
    ASSERT_TRUE(db.execute("UPDATE sessions SET hidden_at = 't' WHERE id = 's-hidden'").ok());
    // Privacy does not remove a chat from the list. It is passed on as is_private for the caller
    // to act on.
    ASSERT_TRUE(db.execute("UPDATE projects SET private = 1 WHERE id = ?1", api).ok());

    auto p = pending();
    // Newest activity first: June 8, then June 5 (taken from the start time), then June 3.
    EXPECT_EQ(ids(p), (std::vector<std::string>{"s-gone-idea", "s-new", "s-old"}));
    EXPECT_EQ(p.total, 3u);
    const auto& n = p.chats[1];
    EXPECT_EQ(n.title, "fix the build");
    EXPECT_EQ(n.project, "api");
    EXPECT_TRUE(n.is_private);
    EXPECT_EQ(n.last_active_at, "2025-06-05T00:00:00Z");
    // The default transcript of 10 bytes is less than a kilobyte and rounds down to 0.
    EXPECT_EQ(n.size_kb, 0u);
    const auto& o = p.chats[2];
    EXPECT_EQ(o.title, "Old work");
    // 5000 / 1024 is 4.88, and the fraction is dropped.
    EXPECT_EQ(o.size_kb, 4u);
    EXPECT_FALSE(o.is_private);
    // With neither title nor prompt, the name is built from the first eight characters of the id:
    // "s-gone-idea" gives "s-gone-i".
    EXPECT_EQ(p.chats[0].title, "Chat s-gone-i");

    // A removed project takes its chats out of the list.
    ASSERT_TRUE(db.execute("UPDATE projects SET hidden_at = 't' WHERE id = ?1", api).ok());
    EXPECT_EQ(ids(pending()), (std::vector<std::string>{"s-gone-idea", "s-old"}));
}

TEST_F(PendingChatsTest, LimitCutsTheListButNotTheTotal) {
    // Titles differ so that nothing is folded, and the day grows with i, which makes s3 the
    // newest.
    for (int i = 0; i < 4; ++i)
        add({.id = numbered("s", i), .project = app, .title = numbered("t", i),
             .last_active_at = numbered("2025-06-0", i + 1) + "T00:00:00Z"});
    // Covers a limit of nothing, one below the four chats, one equal to them, one above, and no
    // limit. A limit of 0 means an empty list, not an unlimited one, while the total still says 4.
    for (uint64_t limit : {uint64_t{0}, uint64_t{2}, uint64_t{4}, uint64_t{10}, PENDING_NO_LIMIT}) {
        auto p = pending(PendingMode::Pending, limit);
        EXPECT_EQ(p.total, 4u);
        // The template argument is needed because limit and the literal 4 have different types.
        EXPECT_EQ(p.chats.size(), std::min<uint64_t>(limit, 4));
    }
    EXPECT_EQ(ids(pending(PendingMode::Pending, 2)), (std::vector<std::string>{"s3", "s2"}));
}

TEST_F(PendingChatsTest, ProjectNameIgnoresAsciiCase) {
    add({.id = "a", .project = app, .title = "x"});
    add({.id = "b", .project = api, .title = "y"});
    EXPECT_EQ(ids(pending(PendingMode::Pending, PENDING_NO_LIMIT, "APP")), (std::vector<std::string>{"a"}));
    // An unknown project name is an empty answer, not an error; pending would fail the test
    // otherwise.
    EXPECT_EQ(pending(PendingMode::Pending, PENDING_NO_LIMIT, "nope").total, 0u);
}

TEST_F(PendingChatsTest, FoldsRepeatsOfOneProjectAndTitle) {
    add({.id = "new", .project = app, .title = "Deploy", .last_active_at = "2025-06-05T00:00:00Z"});
    add({.id = "mid", .project = app, .title = "Deploy", .last_active_at = "2025-06-04T00:00:00Z"});
    add({.id = "old", .project = app, .title = "Deploy", .last_active_at = "2025-06-03T00:00:00Z"});
    // Same title in another project, so it stands by itself instead of joining the three above.
    add({.id = "other", .project = api, .title = "Deploy", .last_active_at = "2025-06-02T00:00:00Z"});
    // Without a stored title, equal first prompts are not folded.
    add({.id = "p1", .project = app, .first_prompt = "hello", .last_active_at = "2025-06-01T00:00:00Z"});
    add({.id = "p2", .project = app, .first_prompt = "hello", .last_active_at = "2025-05-01T00:00:00Z"});

    auto p = pending();
    EXPECT_EQ(ids(p), (std::vector<std::string>{"new", "other", "p1", "p2"}));
    // The total is taken after folding: six rows, less the two that went into "new".
    EXPECT_EQ(p.total, 4u);
    EXPECT_EQ(p.chats[0].repeats, 2u);
    EXPECT_EQ(p.chats[1].repeats, 0u);
    EXPECT_EQ(p.chats[2].repeats, 0u);
}

TEST_F(PendingChatsTest, AskedChatsAreNeverFoldedButTakeLaterRepeats) {
    add({.id = "recent", .project = app, .title = "Deploy", .last_active_at = "2025-06-05T00:00:00Z"});
    // Going from newest to oldest, this chat would fold into "recent", but having been asked it
    // keeps its own place. From here on it is the one that takes repeats, so "older" counts for it
    // and "recent" stays at 0.
    add({.id = "asked", .project = app, .title = "Deploy", .last_active_at = "2025-06-04T00:00:00Z", .asked = true});
    add({.id = "older", .project = app, .title = "Deploy", .last_active_at = "2025-06-03T00:00:00Z"});
    auto p = pending();
    EXPECT_EQ(ids(p), (std::vector<std::string>{"recent", "asked"}));
    EXPECT_EQ(p.chats[0].repeats, 0u);
    EXPECT_EQ(p.chats[1].repeats, 1u);
    EXPECT_TRUE(p.chats[1].asked);
    EXPECT_FALSE(p.chats[0].asked);

    EXPECT_EQ(ids(pending(PendingMode::Asked)), (std::vector<std::string>{"asked"}));
}

TEST_F(PendingChatsTest, MissingTranscriptIsNeitherListedCountedNorFolded) {
    // The newest of the pair on purpose. If folding came before the check for the file, "here"
    // would vanish into a chat that is then dropped, and the list would be empty.
    add({.id = "gone", .project = app, .title = "Deploy", .last_active_at = "2025-06-05T00:00:00Z",
         .transcript = false});
    add({.id = "here", .project = app, .title = "Deploy", .last_active_at = "2025-06-04T00:00:00Z"});
    auto p = pending();
    EXPECT_EQ(ids(p), (std::vector<std::string>{"here"}));
    EXPECT_EQ(p.chats[0].repeats, 0u);
    EXPECT_EQ(p.total, 1u);
}

TEST_F(PendingChatsTest, StartDateLimitOnlyInPendingMode) {
    // One second before the date set below, while the next chat starts exactly on it; the limit
    // includes its own day.
    add({.id = "before", .project = app, .title = "a", .started_at = "2025-05-31T23:59:59Z"});
    add({.id = "on", .project = app, .title = "b", .started_at = "2025-06-01T00:00:00Z"});
    ASSERT_TRUE(set_setting(db, "ideas_since", "2025-06-01").ok());
    EXPECT_EQ(ids(pending()), (std::vector<std::string>{"on"}));
    EXPECT_EQ(pending(PendingMode::All).total, 2u);
    ASSERT_TRUE(set_setting(db, "ideas_since", "").ok());
    EXPECT_EQ(pending().total, 2u);
}

TEST_F(PendingChatsTest, TriesLimitAllButAllMode) {
    // Both are marked as asked so that they qualify in Asked mode too, which leaves the number of
    // tries as the sole difference that matters.
    add({.id = "twice", .project = app, .title = "a", .asked = true, .tries = 2});
    add({.id = "once", .project = app, .title = "b", .asked = true, .tries = 1});
    EXPECT_EQ(ids(pending(PendingMode::Pending)), (std::vector<std::string>{"once"}));
    EXPECT_EQ(ids(pending(PendingMode::Asked)), (std::vector<std::string>{"once"}));
    EXPECT_EQ(pending(PendingMode::All).total, 2u);
}

TEST_F(PendingChatsTest, QueryFailureIsReported) {
    // With the table renamed, the query fails on a missing table, and the error must name it.
    ASSERT_TRUE(db.exec("ALTER TABLE sessions RENAME TO sessions_old").ok());
    auto r = pending_chats(db, std::nullopt, PENDING_NO_LIMIT, PendingMode::All);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full_form().find("sessions"), std::string::npos) << r.error().full_form();
}

TEST(ChatTitle, Cases) {
    // A title that is present wins over the prompt even when it holds nothing but blanks: the
    // fallback is then the id, not the prompt. An id shorter than eight characters is used whole.
    // The ellipsis counts towards the limit of 80, so 81 characters become 79 and the ellipsis.
    struct Case {
        std::optional<std::string> title, prompt;
        std::string id, want;
    };
    const Case cases[] = {
        {" \t\n  Deploy notes  \nmore", std::nullopt, "abcdefghij", "Deploy notes"},
        {std::nullopt, "  one line prompt ", "abcdefghij", "one line prompt"},
        {"  \n\t", "prompt", "abcdefghij", "Chat abcdefgh"},
        {"", "prompt", "abcdefghij", "Chat abcdefgh"},
        {std::nullopt, std::nullopt, "abcdefghij", "Chat abcdefgh"},
        {std::nullopt, "\r\n", "abc", "Chat abc"},
        {std::string(81, 'x'), std::nullopt, "id", std::string(79, 'x') + "\xE2\x80\xA6"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_title(c.title, c.prompt, c.id), c.want) << c.want;
}

// Each accented letter takes two bytes in UTF-8, so e80 is 160 bytes long and still within a limit
// of 80.
TEST(ClipFirstLine, CountsCharactersNotBytes) {
    std::string e80, e81;
    for (int i = 0; i < 80; ++i) e80 += "\xC3\xA9";
    e81 = e80 + "\xC3\xA9";
    EXPECT_EQ(clip_first_line(std::string(80, 'a'), 80), std::string(80, 'a'));
    EXPECT_EQ(clip_first_line(std::string(81, 'a'), 80), std::string(79, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(clip_first_line(e80, 80), e80);
    // 79 letters of two bytes each are 158 bytes; cutting by bytes could split a letter in half.
    EXPECT_EQ(clip_first_line(e81, 80), e80.substr(0, 158) + "\xE2\x80\xA6");
    // The em space, which lies outside ASCII, is trimmed like an ordinary blank, and so is the
    // carriage return before the line feed.
    EXPECT_EQ(clip_first_line("\xE2\x80\x83 spaced \xE2\x80\x83\r\nnext", 120), "spaced");
    EXPECT_EQ(clip_first_line(" \n \n", 10), "");
    // With room for one character, the ellipsis takes it and no text is left.
    EXPECT_EQ(clip_first_line("abc", 1), "\xE2\x80\xA6");
}

TEST(TakeChars, Cases) {
    // Unlike clip_first_line, this adds no ellipsis; it returns the leading characters whole,
    // however many bytes they take.
    EXPECT_EQ(take_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(take_chars("short", 100), "short");
    EXPECT_EQ(take_chars("short", 0), "");
    EXPECT_EQ(take_chars("\xF0\x9F\x98\x80x", 1), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace noverra::test
