// The idea tools' store operations: visibility, reading with a use count,
// archiving, the scope rules and the near-duplicate check of a save.

#include <unicode/uchar.h>

#include <array>

#include "noverra/mnem.hpp"
#include "noverra/removed.hpp"
#include "noverra/secrets.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

// The comparison in validate_scope is exact, so "User" or " user" is refused. The error text lists
// the values in the order written here.
constexpr std::array<std::string_view, 4> IDEA_TYPES = {"user", "feedback", "project", "reference"};
constexpr std::array<std::string_view, 3> IDEA_SCOPES = {"global", "topic", "project"};

// Entries must be in lower case, because similarity_words lowers a word before looking it up. The
// match is exact, accents included, which is why both "más" and "mas" are listed. Words under
// three characters are dropped anyway and need no entry. The array size has to follow the list: a
// larger one would add empty entries, a smaller one does not compile.
constexpr std::array<std::string_view, 32> SIMILARITY_STOP_WORDS = {
    "the", "and", "for",  "with", "that", "this", "from", "are",  "was",  "not",     "but",
    "you", "your", "use", "los",  "las",  "del",  "con",  "por",  "para", "que",     "una",
    "uno", "como", "sin", "sus",  "más",  "mas",  "user", "usuario", "project", "proyecto"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) {
    for (auto item : list)
        if (item == v) return true;
    return false;
}

template <size_t N>
std::string joined(const std::array<std::string_view, N>& list) {
    std::string out;
    for (size_t i = 0; i < N; ++i) {
        // The separator goes before each item but the first, so IDEA_SCOPES reads "global, topic,
        // project" with nothing trailing.
        if (i) out += ", ";
        out += list[i];
    }
    return out;
}

// Letters and numbers of any script.
bool is_alphanumeric(char32_t c) {
    UChar32 u = static_cast<UChar32>(c);
    // The alphabetic property also covers vowel signs that are marks rather than letters, so words
    // of such scripts are not cut in the middle. Decimal digits lack the property and need the
    // category test below.
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    int8_t type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Without a project the id is empty. The queries compare it with IS, which unlike = still gives
// true or false when a side is NULL.
std::optional<int64_t> project_id_of(const ToolContext& ctx) {
    return ctx.project ? std::optional<int64_t>(ctx.project->id) : std::nullopt;
}

}  // namespace

// An idea of a private project is found only from that same project: one owned by private project
// 7 is returned to a chat of 7, while a chat of 3 gets the same error as for an id that does not
// exist. COALESCE makes an idea without a project row count as not private. Status is not tested,
// so archived ideas are found too and callers must check for them.
Result<Memory> get_visible_memory(const ToolContext& ctx, std::string_view id) {
    NV_TRY_ASSIGN(auto found, query_memories(ctx.db,
                                             "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM "\n"
                                             "         WHERE m.id = ?2 AND (COALESCE(p.private, 0) = 0 OR m.project_id IS ?1)",
                                             project_id_of(ctx), trim_unicode(id)));
    if (found.empty()) return Error("No memory with id " + std::string(id) + ". Use mnem_search to find ids.");
    return std::move(found.front());
}

// Lookup, count and event share one write transaction, so an idea that is not visible is neither
// counted nor logged. The idea returned is the row as read before the update and does not show the
// new use.
Result<Memory> mark_memory_used(const ToolContext& ctx, std::string_view id) {
    return in_write_transaction(ctx.db, [&]() -> Result<Memory> {
        NV_TRY_ASSIGN(Memory m, get_visible_memory(ctx, id));
        // The addition is done in SQL on the stored value, not on a number read earlier. The key
        // is m.id, since the id given may have blanks around it that only the lookup trims.
        NV_TRY(ctx.db.execute("UPDATE memories SET use_count = use_count + 1, last_used_at = ?1 WHERE id = ?2",
                              now_timestamp(), m.id));
        // The event carries the project of the chat that read the idea, which can differ from the
        // project that owns it.
        NV_TRY(log_event(ctx.db, "used", {.memory_id = m.id, .project_id = project_id_of(ctx), .session_id = ctx.session}));
        return m;
    });
}

// The row stays in the store and only its status changes, which is enough for search_memories to
// leave it out. Archiving an archived idea again succeeds, renews updated_at and logs a second
// event. The idea returned still carries the status it had before.
Result<Memory> forget_memory(const ToolContext& ctx, std::string_view id, const std::optional<std::string>& reason) {
    return in_write_transaction(ctx.db, [&]() -> Result<Memory> {
        NV_TRY_ASSIGN(Memory m, get_visible_memory(ctx, id));
        NV_TRY(ctx.db.execute("UPDATE memories SET status='archived', updated_at=?1 WHERE id=?2", now_timestamp(), m.id));
        NV_TRY(log_event(ctx.db, "archived",
                         {.memory_id = m.id, .project_id = project_id_of(ctx), .session_id = ctx.session, .detail = reason}));
        return m;
    });
}

// Success gives the topic to store, not just a verdict: a value for scope "topic", none for the
// other scopes. Callers must write that result instead of the topic they were given.
Result<std::optional<std::string>> validate_scope(const ToolContext& ctx, std::string_view type, std::string_view scope,
                                                  const std::optional<std::string>& topic) {
    if (!one_of(IDEA_TYPES, type)) return Error("type must be one of: " + joined(IDEA_TYPES));
    if (!one_of(IDEA_SCOPES, scope)) return Error("scope must be one of: " + joined(IDEA_SCOPES));
    // This holds for "global" and "topic" too, and save_memory relies on it when it dereferences
    // the project.
    if (!ctx.project) return Error("No current project: Noverra could not tell which project this session belongs to.");
    if (ctx.project->is_private && scope != "project")
        return Error("Project " + ctx.project->name +
                     " is private: its memories never leave it. Save with scope \"project\"; the user can promote "
                     "it from the Noverra dashboard.");
    std::optional<std::string> normalized;
    if (topic) {
        std::string t = normalize_topic(*topic);
        // A topic that normalizes to nothing counts as not given, so scope "topic" then fails
        // below instead of storing an empty topic.
        if (!t.empty()) normalized = std::move(t);
    }
    if (scope == "topic") {
        if (!normalized) return Error("scope \"topic\" needs a topic, e.g. \"supabase\" or \"stripe\"");
        return normalized;
    }
    // Success with no topic: scope "project" with topic "stripe" passes, and the topic is dropped.
    return std::optional<std::string>();
}

// There are two kinds of nothing here: an unknown chat is an error, while a known chat whose
// project is NULL succeeds with an empty value.
Result<std::optional<int64_t>> session_project(Database& db, std::string_view chat_id) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT project_id FROM sessions WHERE id = ?1"));
    NV_TRY(st.bind(1, chat_id));
    NV_TRY_ASSIGN(bool row, st.step());
    if (!row) return no_rows_error();
    return st.get_opt_int(0);
}

Result<SaveOutcome> save_memory(const ToolContext& ctx, const SaveRequest& req) {
    NV_TRY(validate_memory(req.name, req.description, req.body));
    NV_TRY_ASSIGN(std::optional<std::string> topic, validate_scope(ctx, req.type, req.scope, req.topic));
    // The project is present, because validate_scope has refused a context without one.
    const Project& project = *ctx.project;
    // The idea, its topic and its event are stored together or not at all. The
    // near-duplicate search comes after the commit: on a large store it takes
    // tens of milliseconds, which the write lock must not be held for, and as it
    // only adds advice to the answer, its failure leaves the answer "saved"
    // without that advice, as the store says.
    NV_TRY_ASSIGN(Memory stored, in_write_transaction(ctx.db, [&]() -> Result<Memory> {
        // Looked up again under the write lock: a project still without ideas or
        // chats may have been pruned by an import since the call began, and the
        // idea then goes to the project made again for the same folder.
        NV_TRY_ASSIGN(int64_t project_id, ensure_project(ctx.db, std::filesystem::path(project.root)));
        // Tested on the id just looked up, since that can differ from the one in the context.
        NV_TRY_ASSIGN(bool removed, is_project_hidden(ctx.db, project_id));
        if (removed)
            return Error("The user removed this project from Noverra: nothing is saved here until they bring it back "
                         "from the app (Settings, \"Removed from Noverra\").");
        // Links the project to the topic. Without this, a search within "topics" from this project
        // would miss the idea it has just saved.
        if (topic) NV_TRY(add_project_topics(ctx.db, project_id, {*topic}));
        NV_TRY_ASSIGN(std::string id, new_memory_id(ctx.db));
        std::string now = now_timestamp();
        // Only an idea the user asked for starts as "reviewed"; the others start as "new", which
        // searches skip unless they include proposed ones. Binding ?11 twice gives both dates the
        // same moment.
        NV_TRY(ctx.db.execute(
            "INSERT INTO memories (id, name, description, body, type, scope, topic, project_id, status,\n"
            "            author, origin_session, created_at, updated_at)\n"
            "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,'claude',?10,?11,?11)",
            id, trim_unicode(req.name), trim_unicode(req.description), trim_unicode(req.body), req.type, req.scope,
            topic, project_id, req.asked ? "reviewed" : "new", ctx.session, now));
        NV_TRY(log_event(ctx.db, "created",
                         {.memory_id = id,
                          .project_id = project_id,
                          .session_id = ctx.session,
                          .detail = req.asked ? std::optional<std::string>("asked by the user") : std::nullopt}));
        return require_memory(ctx.db, id);
    }));

    std::string text = req.name + " " + req.description;
    // Proposed ideas are included so that a duplicate still waiting as "new" is noticed. The idea
    // just committed can be among the hits itself, which is why its id is passed on to be skipped.
    auto hits = search_memories(ctx,
                                SearchRequest{.query = text,
                                              .within = "all",
                                              .type = std::nullopt,
                                              .limit = 12,
                                              .include_proposed = true},
                                false);
    std::vector<Memory> similar;
    if (hits) similar = find_similar_memories(*hits, stored.id, similarity_words(text), SIMILAR_MAX);
    return SaveOutcome{std::move(stored), std::move(similar)};
}

// Fields missing from the request keep their current values, and the merged whole is validated
// again. Reading, checking and writing share one write transaction, so the values merged are still
// the stored ones when the update runs.
Result<Memory> update_memory(const ToolContext& ctx, std::string_view id, const Edit& req) {
    return in_write_transaction(ctx.db, [&]() -> Result<Memory> {
        NV_TRY_ASSIGN(Memory current, get_visible_memory(ctx, id));
        if (current.status == "archived")
            return Error("Memory " + std::string(id) + " is archived. Save a new memory instead.");
        std::string name = req.name.value_or(current.name);
        std::string description = req.description.value_or(current.description);
        std::string body = req.body.value_or(current.body);
        std::string type = req.type.value_or(current.type);
        std::string scope = req.scope.value_or(current.scope);
        // The old topic is only a candidate: validate_scope drops it unless the scope is "topic".
        // An idea moved from "topic" to "project" thus loses its topic and needs a new one to move
        // back.
        std::optional<std::string> topic = req.topic ? req.topic : current.topic;
        NV_TRY(validate_memory(name, description, body,
                               IdeaTexts{current.name, current.description, current.body}));

        // The scope is checked against the idea's own project, not the chat's.
        std::optional<Project> owner = ctx.project;
        // For example, a chat in a private project may edit a global idea owned by a public one
        // and keep it global. An idea without a project falls back to the chat's.
        if (current.project_id) {
            NV_TRY_ASSIGN(owner, get_project(ctx.db, *current.project_id));
        }
        ToolContext owner_ctx{std::move(owner), std::nullopt, ctx.db};
        NV_TRY_ASSIGN(std::optional<std::string> stored_topic, validate_scope(owner_ctx, type, scope, topic));

        // Must run before the UPDATE, while current and the row still hold the old texts.
        NV_TRY(add_memory_version(ctx.db, current, "claude"));
        // A pinned idea stays pinned, but any other goes back to "new", so an edited "reviewed"
        // idea leaves the searches that skip proposed ones.
        NV_TRY(ctx.db.execute(
            "UPDATE memories SET name=?1, description=?2, body=?3, type=?4, scope=?5, topic=?6, updated_at=?7,\n"
            "            status = CASE status WHEN 'pinned' THEN 'pinned' ELSE 'new' END\n"
            "         WHERE id=?8",
            trim_unicode(name), trim_unicode(description), trim_unicode(body), type, scope, stored_topic,
            now_timestamp(), current.id));
        std::optional<std::string> detail;
        // A move reads like "scope project -> global" in the log; an edit within the same scope
        // has no detail.
        if (scope != current.scope) detail = "scope " + current.scope + " -> " + scope;
        NV_TRY(log_event(ctx.db, "updated",
                         {.memory_id = current.id, .project_id = project_id_of(ctx), .session_id = ctx.session,
                          .detail = detail}));
        return require_memory(ctx.db, current.id);
    });
}

// Splits at anything but letters and numbers and returns each word once, in lower case. "Use
// Stripe for the API v2" gives "api" and "stripe": "use", "for" and "the" are stop words and "v2"
// is too short.
std::set<std::string> similarity_words(std::string_view text) {
    std::set<std::string> words;
    auto keep = [&](const std::string& word) {
        if (word.empty()) return;
        std::string lower = to_lower_full(word);
        if (count_chars(lower) >= 3 && !one_of(SIMILARITY_STOP_WORDS, lower)) words.insert(std::move(lower));
    };
    std::string word;
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        // next_code_point moves i past the character, so the loop has no step of its own and start
        // to i spans the bytes to copy.
        char32_t c = next_code_point(text, i);
        if (is_alphanumeric(c)) {
            word.append(text.substr(start, i - start));
        } else {
            keep(word);
            word.clear();
        }
    }
    // A text ending in a letter or number has no separator after it, so its last word is kept
    // here.
    keep(word);
    return words;
}

// Hits are taken in the order given, so with a ranked search the best matches fill the places up
// to max.
std::vector<Memory> find_similar_memories(const std::vector<SearchHit>& hits, std::string_view new_id,
                                          const std::set<std::string>& new_words, size_t max) {
    std::vector<Memory> similar;
    for (const auto& hit : hits) {
        if (similar.size() >= max) break;
        if (hit.memory.id == new_id) continue;
        auto words = similarity_words(hit.memory.name + " " + hit.memory.description);
        // Dividing by the smaller set lets a short idea match a long one that contains it. With 3
        // and 10 words, 2 in common give 0.67 and pass, while 1 gives 0.33 and just misses; with 2
        // words, 1 is enough.
        size_t n = std::min(words.size(), new_words.size());
        // A text made only of stop words or short words has nothing to compare, and would divide
        // by zero.
        if (n == 0) continue;
        size_t common = 0;
        for (const auto& w : words) common += new_words.count(w);
        if (static_cast<double>(common) / static_cast<double>(n) >= 0.34) similar.push_back(hit.memory);
    }
    return similar;
}

}  // namespace noverra
