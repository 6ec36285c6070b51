// The search of ideas from one project's point of view, the mnem_search tool's
// text, and `noverra search`.

#include "support/mcp_fixture.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

// Checks which ideas a project can find and in what order, first through search_memories, then
// through the text of mnem_search and the output of the search command. ids() reduces a search to
// its ids in result order, so comparing lists checks both which ideas are found and how they are
// sorted. Without search words the newest change comes first, so the tests give their ideas set
// update times. The project that asks decides what is visible, which is why the same request is
// repeated from different projects.
class SearchTest : public McpTest {
protected:
    // Searches as the project given in from, or as the fixture's own project when none is given. A
    // failed search is reported here, so the empty list it returns cannot pass unnoticed where a
    // test expects no hits.
    std::vector<std::string> ids(const SearchRequest& req, std::optional<int64_t> from = {}) {
        std::optional<Project> p;
        p = *get_project(db, from.value_or(project_id));
        ToolContext tc{p, std::nullopt, db};
        auto hits = search_memories(tc, req);
        EXPECT_TRUE(hits.ok()) << hits.error().full_form();
        std::vector<std::string> out;
        if (hits)
            for (const auto& h : *hits) out.push_back(h.memory.id);
        return out;
    }
    // Sets only the scope and the words and leaves the other fields at their defaults. An empty
    // query means no words, which sorts by update time.
    static SearchRequest within(std::string w, std::string query = "") {
        SearchRequest r;
        r.within = std::move(w);
        r.query = std::move(query);
        return r;
    }
};

using Ids = std::vector<std::string>;

TEST_F(SearchTest, WithinScopesFromOneProjectsPointOfView) {
    int64_t api = add_project("api");
    int64_t web = add_project("web");
    int64_t secret = add_project("secret", true);
    int64_t far = add_project("far");
    // Builds the chain app, api, web. Project far stays unlinked and owns the ideas that can be
    // reached only by scope, topic or sharing.
    link(project_id, api);
    link(api, web);  // reached through api
    ASSERT_TRUE(add_project_topics(db, project_id, {"go"}).ok());
    // Each idea is one day older than the one before, so the expected lists below name the ideas
    // in the order they are added here.
    add_idea({.id = "m_own", .name = "own", .project_id = project_id, .updated_at = "2025-01-09T00:00:00Z"});
    add_idea({.id = "m_glob", .name = "glob", .scope = "global", .project_id = far, .updated_at = "2025-01-08T00:00:00Z"});
    add_idea({.id = "m_topic", .name = "topic", .scope = "topic", .topic = "go", .project_id = far, .updated_at = "2025-01-07T00:00:00Z"});
    add_idea({.id = "m_topic2", .name = "other topic", .scope = "topic", .topic = "rust", .project_id = far, .updated_at = "2025-01-06T00:00:00Z"});
    add_idea({.id = "m_api", .name = "api", .project_id = api, .updated_at = "2025-01-05T00:00:00Z"});
    add_idea({.id = "m_web", .name = "web", .project_id = web, .updated_at = "2025-01-04T00:00:00Z"});
    add_idea({.id = "m_api_glob", .name = "api global", .scope = "global", .project_id = api, .updated_at = "2025-01-03T00:00:00Z"});
    add_idea({.id = "m_shared", .name = "shared", .project_id = far, .updated_at = "2025-01-02T00:00:00Z"});
    add_idea({.id = "m_secret", .name = "secret", .project_id = secret, .updated_at = "2025-01-01T00:00:00Z"});
    share("m_shared", project_id);

    // "all" covers topics the project does not follow and ideas of linked projects, but not the
    // idea of the private project.
    EXPECT_EQ(ids(within("all")), (Ids{"m_own", "m_glob", "m_topic", "m_topic2", "m_api", "m_web", "m_api_glob", "m_shared"}));
    EXPECT_EQ(ids(within("")), ids(within("all")));
    EXPECT_EQ(ids(within("global")), (Ids{"m_glob", "m_api_glob"}));
    // Only topics of the asking project count: it has "go", so the idea about "rust" is left out.
    EXPECT_EQ(ids(within("topics")), (Ids{"m_topic"}));
    // An idea shared with the project counts as its own here, although it belongs to far.
    EXPECT_EQ(ids(within("project")), (Ids{"m_own", "m_shared"}));
    EXPECT_EQ(ids(within("shared")), (Ids{"m_shared"}));
    // Links are followed through other projects, so web is reached by way of api. The global idea
    // of api is left out, as it is visible everywhere without a link.
    EXPECT_EQ(ids(within("connected")), (Ids{"m_api", "m_web"}));
    EXPECT_EQ(ids(within("connected"), far), Ids{});
    // A word that is not a scope is taken as a project name, whatever its case, and finds that
    // project's own and global ideas without following its links.
    EXPECT_EQ(ids(within("API")), (Ids{"m_api", "m_api_glob"}));
    // Scope words are case-sensitive and project names are not, so a capital letter turns the
    // scope into a name that no project has. An unknown name gives no hits and no error.
    EXPECT_EQ(ids(within("Project")), Ids{});  // a name, not the scope
    EXPECT_EQ(ids(within("nowhere")), Ids{});
    // A private project is invisible from elsewhere, even by name, but not from itself.
    EXPECT_EQ(ids(within("secret")), Ids{});
    EXPECT_EQ(ids(within("secret"), secret), (Ids{"m_secret"}));
    // Privacy works in one direction: the private project sees the newest idea of another project
    // as well as its own, which is the oldest.
    EXPECT_EQ(ids(within("all"), secret).front(), "m_own");
    EXPECT_EQ(ids(within("all"), secret).back(), "m_secret");

    SearchRequest typed = within("all");
    typed.type = "project";
    // All 8 visible ideas have this type, so the filter must not drop any. The capitalised
    // spelling below matches nothing and is no error.
    EXPECT_EQ(ids(typed).size(), 8u);
    typed.type = "Project";
    EXPECT_EQ(ids(typed), Ids{});
}

TEST_F(SearchTest, StatusesAndLimits) {
    for (int i = 0; i < 60; ++i) {
        char id[16];
        // Pads the number to eight digits, so i = 7 gives "m00000007" and ids have the same length
        // as real ones.
        std::snprintf(id, sizeof id, "m%08d", i);
        // The first three ideas get the special statuses and the rest are reviewed. Adding 10
        // keeps the seconds at two digits, from 10 to 59, so the times stay well formed and sort
        // correctly as text.
        add_idea({.id = id, .name = "item", .body = "shared words here", .project_id = project_id,
                  .status = i == 0 ? "new" : i == 1 ? "archived" : i == 2 ? "pinned" : "reviewed",
                  .updated_at = "2025-01-01T00:00:" + std::to_string(10 + i % 50) + "Z"});
    }
    SearchRequest r = within("all");
    // The limit is held between 1 and 50: 0 becomes 1 and 100 becomes 50. 58 ideas are neither
    // proposed nor archived, enough for the cap to be what stops the list at 50.
    for (auto [limit, want] : std::vector<std::pair<uint64_t, size_t>>{{0, 1}, {1, 1}, {10, 10}, {50, 50}, {100, 50}}) {
        r.limit = limit;
        EXPECT_EQ(ids(r).size(), want) << limit;
    }
    r.limit = 50;
    auto accepted = ids(r);
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), "m00000000"), 0);
    EXPECT_EQ(std::count(accepted.begin(), accepted.end(), "m00000001"), 0);
    // Proposed ideas come in only on request, and even then the archived one stays out.
    r.include_proposed = true;
    r.query = "words";
    auto with_new = ids(r);
    EXPECT_EQ(std::count(with_new.begin(), with_new.end(), "m00000000"), 1);
    EXPECT_EQ(std::count(with_new.begin(), with_new.end(), "m00000001"), 0);
}

TEST_F(SearchTest, WordsRankAndCarrySnippets) {
    add_idea({.id = "m_body", .name = "Release", .description = "steps",
              .body = "Tag the commit, then run the deploy script with the staging flag first.",
              .project_id = project_id, .updated_at = "2025-01-09T00:00:00Z"});
    // Older than the idea that matches in its body, so its first place can only come from the
    // ranking and not from the date.
    add_idea({.id = "m_name", .name = "Deploy checklist", .description = "before shipping", .body = "Nothing here.",
              .project_id = project_id, .updated_at = "2025-01-01T00:00:00Z"});
    add_idea({.id = "m_none", .name = "Unrelated", .body = "x", .project_id = project_id, .updated_at = "2025-02-01T00:00:00Z"});

    ToolContext tc{*get_project(db, project_id), std::nullopt, db};
    SearchRequest r = within("all", "Deplo! a b");  // prefix terms; one-letter words are dropped
    auto hits = search_memories(tc, r);
    ASSERT_TRUE(hits.ok()) << hits.error().full_form();
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].memory.id, "m_name");  // a name match outweighs a body match
    EXPECT_EQ((*hits)[1].memory.id, "m_body");
    // The marks around the hit are « and » in UTF-8. The literal is split after the first one
    // because the "de" of "deploy" would otherwise be read as more hex digits of the escape.
    EXPECT_EQ((*hits)[1].snippet, "Tag the commit, then run the \xC2\xAB" "deploy\xC2\xBB script with the staging flag first.");
    // The word was found in the name only, so the snippet is the body without marks.
    EXPECT_EQ((*hits)[0].snippet, "Nothing here.");

    // Without words: newest change first, no snippets.
    for (const char* q : {"", "a b c", "  ...  "}) {
        // One-letter words and punctuation are dropped, so these queries have no words left. They
        // list the ideas by date instead of finding nothing, and the unrelated idea comes first
        // because it is the newest.
        r.query = q;
        hits = search_memories(tc, r);
        ASSERT_TRUE(hits.ok());
        ASSERT_EQ(hits->size(), 3u) << q;
        EXPECT_EQ((*hits)[0].memory.id, "m_none");
        for (const auto& h : *hits) EXPECT_EQ(h.snippet, std::nullopt);
    }
    // Quotes and FTS syntax in the query are only words.
    r.query = "\"deploy\" OR NEAR( -x* ^";
    EXPECT_TRUE(search_memories(tc, r).ok());
}

TEST_F(SearchTest, ToolTextLabelsSharedAndConnectedHits) {
    int64_t api = add_project("api");
    int64_t far = add_project("far");
    link(project_id, api);
    setenv("CLAUDE_CODE_SESSION_ID", "chat-s", 1);
    add_idea({.id = "m0000000a", .name = "Retry policy", .description = "how retries work", .body = "retry with\nbackoff",
              .project_id = api, .updated_at = "2025-01-05T00:00:00Z"});
    add_idea({.id = "m0000000b", .name = "Retry budget", .description = "global rule", .body = "retry at most 3",
              .scope = "global", .project_id = api, .updated_at = "2025-01-04T00:00:00Z"});
    add_idea({.id = "m0000000c", .name = "Retry shared", .description = "shared in", .body = "retry shared",
              .type = "feedback", .project_id = api, .updated_at = "2025-01-03T00:00:00Z"});
    add_idea({.id = "m0000000d", .name = "Retry far", .description = "far away", .body = "retry far",
              .scope = "topic", .topic = "net", .project_id = far, .updated_at = "2025-01-02T00:00:00Z"});
    add_idea({.id = "m0000000e", .name = "Retry mine", .description = "my own", .body = "",
              .project_id = project_id, .updated_at = "2025-01-01T00:00:00Z"});
    // This idea belongs to a linked project and is shared too. The expected text labels it as
    // shared, so sharing wins over the connection.
    share("m0000000c", project_id);

    std::string p = std::to_string(project_id);
    auto text = call("mnem_search", {{"within", "all"}, {"limit", 20}});
    ASSERT_TRUE(text.ok()) << text.error().full_form();
    // Ideas of project scope from elsewhere name their project and how they got here, while global
    // and topic ideas show only their scope.
    EXPECT_EQ(*text,
              "5 result(s):\n"
              "- Retry policy (m0000000a) [project, from project api, connected project]: how retries work\n"
              "- Retry budget (m0000000b) [project, global]: global rule\n"
              "- Retry shared (m0000000c) [feedback, from project api, shared with this project]: shared in\n"
              "- Retry far (m0000000d) [project, topic:net]: far away\n"
              "- Retry mine (m0000000e) [project, project:app]: my own\n");

    // The limit is sent as a text and must not make the call fail.
    text = call("mnem_search", {{"query", "retry"}, {"type", "project"}, {"limit", "5"}});
    ASSERT_TRUE(text.ok());
    // Body excerpts follow their line, line feeds turned into spaces; an empty excerpt adds nothing.
    EXPECT_NE(text->find("connected project]: how retries work\n  \xC2\xABretry\xC2\xBB with backoff\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("- Retry mine (m0000000e) [project, project:app]: my own\n"), std::string::npos);
    // The idea with the empty body must not be followed by an indented line, not even a blank one.
    EXPECT_EQ(text->find("Retry mine (m0000000e) [project, project:app]: my own\n  "), std::string::npos);

    // A negative limit is not refused either; the call answers normally that nothing was found.
    text = call("mnem_search", {{"query", "nothing-like-this"}, {"limit", -3}});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, "No memories found.");
    auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    // The detail lists the ids found in result order. A search without hits is recorded too, with
    // an empty detail and not the "-" of a missing value.
    EXPECT_EQ(ev[0], "searched|-|" + p + "|chat-s|m0000000a,m0000000b,m0000000c,m0000000d,m0000000e");
    EXPECT_EQ(ev[2], "searched|-|" + p + "|chat-s|");
}

TEST_F(SearchTest, SearchCommandPrintsAcceptedIdeas) {
    add_idea({.id = "m00000010", .name = "Cache keys", .description = "prefix by tenant",
              .body = "Always prefix cache keys.", .project_id = project_id});
    add_idea({.id = "m00000011", .name = "Cache proposal", .description = "not accepted", .body = "cache",
              .project_id = project_id, .status = "new"});
    add_idea({.id = "m00000012", .name = "Cache rule", .description = "for all", .body = "cache",
              .scope = "global"});
    // One matching word is enough: the global rule is printed although it contains only "cache"
    // and not "keys". The proposal matches as well but is left out because it is not accepted.
    auto r = noverra({"search", "cache", "keys", "--cwd", project_dir.string(), "ignored"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "m00000010 [project:app] Cache keys \xE2\x80\x94 prefix by tenant\n"
              "m00000012 [global] Cache rule \xE2\x80\x94 for all\n");
    // The folder is given here as the working directory instead of by --cwd. Finding nothing is a
    // success with no output, so scripts must look at the text and not at the status.
    r = noverra({"search", "zzz"}, "", project_dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // No words: the most recently changed ideas of the folder's point of view.
    r = noverra({"search", "--cwd", project_dir.string()});
    EXPECT_EQ(r.out.size() > 0, true);
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace noverra::test
