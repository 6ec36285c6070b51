/*
 * Fills a database with generated projects, chats, ideas, links, shares and events, and writes one
 * small transcript file per chat. make_app_store opens the database and wraps fill in a single
 * transaction, so a failed insert leaves no rows behind. fill inserts projects first, then chats,
 * ideas and events, since later rows refer to earlier ones through ids computed from positions.
 * Random choices come from one generator with a fixed seed, so adding or removing a draw changes
 * the data made after it.
 */
#include "support/app_store.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "noverra/db.hpp"

namespace noverra::bench {

namespace {

const char* const WORDS[] = {
    "cache",   "deploy",  "build",   "config",   "schema",  "index",    "query",  "token",   "retry",  "timeout",
    "worker",  "queue",   "bundle",  "route",    "handler", "session",  "script", "lint",    "format", "release",
    "branch",  "commit",  "test",    "fixture",  "mock",    "client",   "server", "socket",  "stream", "parser",
    "logger",  "metric",  "alert",   "backup",   "the",     "and",      "when",   "should",  "with",   "before",
    "after",   "into",    "because", "always",   "never",   "instead",  "Kafka",  "Redis",   "Postgres", "Docker",
    "Terraform", "GraphQL", "Sentry", "Webpack", "Jest",    "Pandas",   "Nginx",  "Celery",  "Django", "Vite"};
constexpr size_t WORD_COUNT = sizeof(WORDS) / sizeof(WORDS[0]);
const char* const TOPICS[] = {"build", "testing", "deploy", "database", "frontend", "security", "ops", "docs"};
const char* const TYPES[] = {"user", "feedback", "project", "reference"};

std::string words(std::mt19937& rng, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += WORDS[rng() % WORD_COUNT];
    }
    return s;
}

// Counts back from a fixed instant instead of the clock, so stored times do not depend on the day
// of the run. A larger argument gives an older time.
std::string at(size_t seconds_back) { return format_timestamp(1767225600 - static_cast<int64_t>(seconds_back)); }

Status fill(Database& db, const AppStoreSize& size, const std::filesystem::path& transcripts) {
    std::mt19937 rng(20250601);
    NV_TRY_ASSIGN(Statement project, db.prepare("INSERT INTO projects (id, root, name, private, created_at, last_seen_at)"
                                                " VALUES (?1, ?2, ?3, ?4, ?5, ?5)"));
    NV_TRY_ASSIGN(Statement topic, db.prepare("INSERT OR IGNORE INTO project_topics (project_id, topic) VALUES (?1, ?2)"));
    for (size_t p = 0; p < size.projects; ++p) {
        int64_t id = static_cast<int64_t>(p) + 1;
        NV_TRY(project.bind_all(id, "/work/bench/p" + std::to_string(p), "project-" + std::to_string(p), p % 10 == 9,
                                at(p * 3600)));
        NV_TRY(project.run());
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
        // prepared insert is reset before its next row.
        project.reset();
        for (size_t t = 0; t < 2; ++t) {
            // The two topics are three places apart in a list of eight, so they always differ:
            // project index 6 gets "ops" and, from 9 % 8, "testing".
            NV_TRY(topic.bind_all(id, TOPICS[(p + t * 3) % 8]));
            NV_TRY(topic.run());
            topic.reset();
        }
    }
    NV_TRY_ASSIGN(Statement chat, db.prepare("INSERT INTO sessions (id, project_id, started_at, last_active_at, title,"
                                             " first_prompt, hidden_at, transcript_path) VALUES (?1, ?2, ?3, ?3, ?4, ?5,"
                                             " ?6, ?7)"));
    for (size_t c = 0; c < size.chats; ++c) {
        std::optional<std::string> hidden;
        if (c % 20 == 19) hidden = at(60);
        std::string transcript = (transcripts / (bench_chat_id(c) + ".jsonl")).string();
        if (FILE* f = std::fopen(transcript.c_str(), "w")) {
            std::fputs("{\"type\":\"user\"}\n", f);
            std::fclose(f);
        }
        // Chats go round the projects in turn: with 200 projects, chat 205 belongs to project id
        // 6. Start times lie ten minutes apart, with chat 0 the newest.
        NV_TRY(chat.bind_all(bench_chat_id(c), static_cast<int64_t>(c % size.projects) + 1, at(c * 600),
                             words(rng, 5), words(rng, 12), hidden, transcript));
        NV_TRY(chat.run());
        chat.reset();
    }
    // The ideas go in through a staging table and one INSERT ... SELECT: the
    // full-text index then takes them in one pass instead of one segment per row.
    NV_TRY(db.exec("CREATE TEMP TABLE bench_ideas AS SELECT id, name, description, body, type, scope, topic, project_id,"
                   " status, author, origin_session, created_at, updated_at, use_count, hidden_status"
                   " FROM memories WHERE 0"));
    // The values carry no column names, so their order must match the SELECT list that made the
    // staging table. ?11 fills both created_at and updated_at.
    NV_TRY_ASSIGN(Statement idea,
                  db.prepare("INSERT INTO temp.bench_ideas VALUES"
                             " (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'claude', ?10, ?11, ?11, ?12, ?13)"));
    NV_TRY_ASSIGN(Statement created, db.prepare("INSERT INTO events (at, kind, memory_id, project_id, session_id, detail)"
                                                " VALUES (?1, 'created', ?2, ?3, ?4, NULL)"));
    size_t total = size.active_ideas + size.archived_ideas;
    for (size_t i = 0; i < total; ++i) {
        bool active = i < size.active_ideas;
        // Steps through the chats seven at a time; 7 shares no factor with 5,000, so the default
        // size reaches every chat before repeating one.
        size_t c = (i * 7) % size.chats;
        // Idea 17 lands on chat 119, which is removed, and moves to chat 120. The move must come
        // before project_id is computed, so that the idea and its chat share a project.
        if (active && c % 20 == 19) c = (c + 1) % size.chats;  // a removed chat's ideas are all set aside
        int64_t project_id = static_cast<int64_t>(c % size.projects) + 1;
        // Of every ten ideas, one is global, two are topic ideas (last digit 1 or 6) and seven are
        // project ideas.
        std::string scope = i % 10 == 0 ? "global" : i % 5 == 1 ? "topic" : "project";
        std::optional<std::string> topic_name;
        if (scope == "topic") topic_name = TOPICS[i % 8];
        std::string status = "archived";
        std::optional<std::string> hidden;
        if (active) status = i % 10 == 3 ? "new" : i % 10 == 7 ? "pinned" : "reviewed";
        else if (c % 20 == 19) hidden = "reviewed";
        // One time serves both the idea and its "created" event, so the two rows agree.
        std::string when = at(i * 300);
        NV_TRY(idea.bind_all(bench_idea_id(i), words(rng, 4 + rng() % 4), words(rng, 10), words(rng, 40 + rng() % 40),
                             TYPES[i % 4], scope, topic_name, project_id, status, bench_chat_id(c), when,
                             static_cast<int64_t>(rng() % 20), hidden));
        NV_TRY(idea.run());
        idea.reset();
        NV_TRY(created.bind_all(when, bench_idea_id(i), project_id, bench_chat_id(c)));
        NV_TRY(created.run());
        created.reset();
    }
    // SELECT * relies on the staging columns standing in the same order as this insert list; ORDER
    // BY rowid keeps the order in which the ideas were generated.
    NV_TRY(db.exec("INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, status, author,"
                   " origin_session, created_at, updated_at, use_count, hidden_status)"
                   " SELECT * FROM temp.bench_ideas ORDER BY rowid;"
                   "DROP TABLE temp.bench_ideas"));
    NV_TRY_ASSIGN(Statement link, db.prepare("INSERT OR IGNORE INTO project_links (a, b, created_at) VALUES (?1, ?2, ?3)"));
    for (size_t l = 0; l < size.links; ++l) {
        int64_t a = static_cast<int64_t>(rng() % size.projects) + 1;
        int64_t b = static_cast<int64_t>(rng() % size.projects) + 1;
        if (a == b) continue;
        // The smaller id goes first, so drawing 7 and 3 gives the same pair as 3 and 7. Equal
        // draws are skipped, so fewer than size.links rows may result.
        NV_TRY(link.bind_all(std::min(a, b), std::max(a, b), at(l)));
        NV_TRY(link.run());
        link.reset();
    }
    // Shares of accepted project ideas of public projects into other projects.
    NV_TRY_ASSIGN(Statement share, db.prepare("INSERT OR IGNORE INTO memory_shares (memory_id, project_id, created_at)"
                                              " SELECT id, ?2, ?3 FROM memories WHERE id = ?1 AND project_id != ?2"));
    // s counts candidates, not inserted rows: skipped ideas use up a turn, and a target equal to
    // the idea's own project selects nothing to insert.
    for (size_t s = 0, i = 2; s < size.shares && i < size.active_ideas; ++s, i += 2) {
        if (i % 10 == 0 || i % 10 == 3) continue;  // global or proposed
        int64_t target = static_cast<int64_t>(rng() % size.projects) + 1;
        NV_TRY(share.bind_all(bench_idea_id(i), target, at(s)));
        NV_TRY(share.run());
        share.reset();
    }
    // Searches and uses in chats, after the ideas' own events.
    NV_TRY_ASSIGN(Statement searched, db.prepare("INSERT INTO events (at, kind, memory_id, project_id, session_id, detail)"
                                                 " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    size_t total_ideas = size.active_ideas + size.archived_ideas;
    // The first search_events rounds are searches and the rest are uses. Time runs backwards with
    // e, so the uses are older than the searches.
    for (size_t e = 0; e < size.search_events + size.use_events; ++e) {
        size_t c = rng() % size.chats;
        bool search = e < size.search_events;
        std::optional<std::string> memory, detail;
        if (search) {
            std::string ids;
            // Searches draw from all ideas, archived ones included, and may list one twice; uses
            // draw from active ideas alone.
            for (int k = 0; k < 5; ++k) ids += (k ? "," : "") + bench_idea_id(rng() % total_ideas);
            detail = ids;
        } else {
            memory = bench_idea_id(rng() % size.active_ideas);
        }
        NV_TRY(searched.bind_all(at(e * 30), search ? "searched" : "used", memory,
                                 static_cast<int64_t>(c % size.projects) + 1, bench_chat_id(c), detail));
        NV_TRY(searched.run());
        searched.reset();
    }
    return {};
}

}  // namespace

std::string bench_idea_id(size_t i) {
    char buf[16];
    // Pads to eight hexadecimal digits, so idea 255 becomes "m000000ff". The active and archived
    // ideas share this one numbering.
    std::snprintf(buf, sizeof buf, "m%08zx", i);
    return buf;
}

std::string bench_chat_id(size_t i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "chat-%05zu", i);
    return buf;
}

Status make_app_store(const std::filesystem::path& dir, const AppStoreSize& size) {
    NV_TRY_ASSIGN(Database db, open_database(dir));
    std::error_code ec;
    std::filesystem::create_directories(dir / "transcripts", ec);
    NV_TRY(db.exec("BEGIN"));
    // The rollback covers the database rows only; transcript files already written stay on disk.
    if (Status st = fill(db, size, dir / "transcripts"); !st) {
        (void)db.exec("ROLLBACK");
        return st;
    }
    return commit_or_rollback(db);
}

}  // namespace noverra::bench
