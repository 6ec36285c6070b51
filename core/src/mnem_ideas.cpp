// The idea tools' store operations: visibility, reading with a use count,
// archiving, the scope rules and the near-duplicate check of a save.

#include <unicode/uchar.h>

#include <array>

#include "noverra/mnem.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

constexpr std::array<std::string_view, 4> IDEA_TYPES = {"user", "feedback", "project", "reference"};
constexpr std::array<std::string_view, 3> IDEA_SCOPES = {"global", "topic", "project"};

// Common English and Spanish words that would make unrelated ideas look alike. They are looked up
// after lowering, so a capital letter in an entry would keep it from ever matching.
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
        // No separator before the first item, so a list of one value prints alone.
        if (i) out += ", ";
        out += list[i];
    }
    return out;
}

// Letters and numbers of any script.
bool is_alphanumeric(char32_t c) {
    UChar32 u = static_cast<UChar32>(c);
    // Accented and non-Latin letters pass here; digits are caught by their category below. Blanks,
    // hyphens and underscores fail both tests and so end a word.
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    int8_t type = u_charType(u);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<int64_t> project_id_of(const ToolContext& ctx) {
    return ctx.project ? std::optional<int64_t>(ctx.project->id) : std::nullopt;
}

}  // namespace

// The privacy rule sits in the query itself, so the functions that start from this lookup cannot
// touch an idea hidden from the current project. Archived ideas are still returned.
Result<Memory> get_visible_memory(const ToolContext& ctx, std::string_view id) {
    NV_TRY_ASSIGN(auto found, query_memories(ctx.db,
                                             "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM "\n"
                                             "         WHERE m.id = ?2 AND (COALESCE(p.private, 0) = 0 OR m.project_id IS ?1)",
                                             project_id_of(ctx), trim_unicode(id)));
    // Quotes the id as it was given, while the lookup used the trimmed one. A hidden idea and a
    // missing one get the same answer.
    if (found.empty()) return Error("No memory with id " + std::string(id) + ". Use mnem_search to find ids.");
    return std::move(found.front());
}

// The lookup comes first inside the transaction: if it fails, no use is counted and no event
// written. The caller gets the idea as it was before this use.
Result<Memory> mark_memory_used(const ToolContext& ctx, std::string_view id) {
    return in_write_transaction(ctx.db, [&]() -> Result<Memory> {
        NV_TRY_ASSIGN(Memory m, get_visible_memory(ctx, id));
        NV_TRY(ctx.db.execute("UPDATE memories SET use_count = use_count + 1, last_used_at = ?1 WHERE id = ?2",
                              now_timestamp(), m.id));
        NV_TRY(log_event(ctx.db, "used", {.memory_id = m.id, .project_id = project_id_of(ctx), .session_id = ctx.session}));
        return m;
    });
}

// Nothing is deleted: the row keeps its texts and gets the status "archived". The reason is kept
// only in the event, not in the idea.
Result<Memory> forget_memory(const ToolContext& ctx, std::string_view id, const std::optional<std::string>& reason) {
    return in_write_transaction(ctx.db, [&]() -> Result<Memory> {
        NV_TRY_ASSIGN(Memory m, get_visible_memory(ctx, id));
        NV_TRY(ctx.db.execute("UPDATE memories SET status='archived', updated_at=?1 WHERE id=?2", now_timestamp(), m.id));
        NV_TRY(log_event(ctx.db, "archived",
                         {.memory_id = m.id, .project_id = project_id_of(ctx), .session_id = ctx.session, .detail = reason}));
        return m;
    });
}

// Checks the type, the scope, the project and privacy in that order, and the first failure is the
// one reported. The value returned is the normalized topic for scope "topic" and empty otherwise.
Result<std::optional<std::string>> validate_scope(const ToolContext& ctx, std::string_view type, std::string_view scope,
                                                  const std::optional<std::string>& topic) {
    if (!one_of(IDEA_TYPES, type)) return Error("type must be one of: " + joined(IDEA_TYPES));
    if (!one_of(IDEA_SCOPES, scope)) return Error("scope must be one of: " + joined(IDEA_SCOPES));
    if (!ctx.project) return Error("No current project: Noverra could not tell which project this session belongs to.");
    // From a private project only "project" passes; "global" and "topic" would show the idea to
    // other projects.
    if (ctx.project->is_private && scope != "project")
        return Error("Project " + ctx.project->name +
                     " is private: its memories never leave it. Save with scope \"project\"; the user can promote "
                     "it from the Noverra dashboard.");
    std::optional<std::string> normalized;
    if (topic) {
        std::string t = normalize_topic(*topic);
        // Leaves normalized empty when nothing remains of the topic, so the test below treats it
        // like a missing one.
        if (!t.empty()) normalized = std::move(t);
    }
    if (scope == "topic") {
        if (!normalized) return Error("scope \"topic\" needs a topic, e.g. \"supabase\" or \"stripe\"");
        return normalized;
    }
    return std::optional<std::string>();
}

// Callers must tell an error, meaning no such chat, from an empty value, meaning a chat without a
// project.
Result<std::optional<int64_t>> session_project(Database& db, std::string_view chat_id) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT project_id FROM sessions WHERE id = ?1"));
    NV_TRY(st.bind(1, chat_id));
    NV_TRY_ASSIGN(bool row, st.step());
    if (!row) return no_rows_error();
    return st.get_opt_int(0);
}

// The set drops repeats, so a word used five times weighs no more than one used once. "The Stripe
// API, the stripe key" gives "api", "key" and "stripe".
std::set<std::string> similarity_words(std::string_view text) {
    std::set<std::string> words;
    auto keep = [&](const std::string& word) {
        if (word.empty()) return;
        std::string lower = to_lower_full(word);
        // Length is counted in characters, not bytes, so an accented letter does not help a short
        // word through.
        if (count_chars(lower) >= 3 && !one_of(SIMILARITY_STOP_WORDS, lower)) words.insert(std::move(lower));
    };
    std::string word;
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        char32_t c = next_code_point(text, i);
        if (is_alphanumeric(c)) {
            word.append(text.substr(start, i - start));
        } else {
            keep(word);
            word.clear();
        }
    }
    // Keeps the word still open at the end of the text; keep ignores it when it is empty.
    keep(word);
    return words;
}

// Compares names and descriptions only; the bodies play no part. The new idea is skipped by its
// id, as it would match itself fully.
std::vector<Memory> find_similar_memories(const std::vector<SearchHit>& hits, std::string_view new_id,
                                          const std::set<std::string>& new_words, size_t max) {
    std::vector<Memory> similar;
    for (const auto& hit : hits) {
        if (similar.size() >= max) break;
        if (hit.memory.id == new_id) continue;
        auto words = similarity_words(hit.memory.name + " " + hit.memory.description);
        // The share is taken of the smaller set: sets of 4 and 9 words with 2 in common give 0.5
        // and pass, with 1 in common 0.25 and do not.
        size_t n = std::min(words.size(), new_words.size());
        if (n == 0) continue;
        size_t common = 0;
        // count is 0 or 1 on a set, so the sum is the number of words in both.
        for (const auto& w : words) common += new_words.count(w);
        if (static_cast<double>(common) / static_cast<double>(n) >= 0.34) similar.push_back(hit.memory);
    }
    return similar;
}

}  // namespace noverra
