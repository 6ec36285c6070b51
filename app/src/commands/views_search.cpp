// The search of the Ideas screen (the full-text matches and the active ideas
// close in wording to them) and the related ideas of one idea. Both rank the
// active ideas by their texts alone and read full records only for the ideas
// they answer with.
//
// The full-text query and reading and cutting the active ideas take about the
// same time, and neither needs the other until the ranking: the ideas are read
// on a reader connection meanwhile. Its answer counts only when the reader saw
// the very state of the store the shared connection sees; else the shared
// connection reads them itself.
#include "commands/views_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "commands/bodies.hpp"
#include "commands/records.hpp"
#include "commands/views_records.hpp"

namespace noverra::app {

namespace {

constexpr uint64_t ACTIVE_LIMIT = MEMORY_LIST_MAX_LIMIT;
constexpr uint64_t SEARCH_MATCH_LIMIT = 40;

Result<int64_t> data_version(Database& db) {
    NV_TRY_ASSIGN(std::optional<int64_t> v, db.query_int("PRAGMA data_version"));
    if (!v) return no_rows_error();
    return *v;
}

// The place in `listed` of each match, in match order; NOT_LISTED for a match
// beyond the ideas listed.
std::vector<size_t> match_places(const std::vector<int64_t>& listed, const std::vector<int64_t>& matches) {
    std::vector<std::pair<int64_t, size_t>> wanted;  // (row, match position), by row
    for (size_t r = 0; r < matches.size(); ++r) wanted.emplace_back(matches[r], r);
    std::sort(wanted.begin(), wanted.end());
    std::vector<size_t> places(matches.size(), NOT_LISTED);
    for (size_t p = 0; p < listed.size(); ++p) {
        auto at = std::lower_bound(wanted.begin(), wanted.end(), std::make_pair(listed[p], size_t{0}));
        for (; at != wanted.end() && at->first == listed[p]; ++at) places[at->second] = p;
    }
    return places;
}

// The ranked ideas with their full records, read by their row numbers.
Result<std::vector<RelatedIdea>> related_records(Database& db, const std::vector<int64_t>& listed,
                                                 std::vector<RankedPlace> ranked) {
    std::vector<int64_t> seqs;
    seqs.reserve(ranked.size());
    for (const auto& r : ranked) seqs.push_back(listed[r.place]);
    NV_TRY_ASSIGN(std::vector<Memory> records, memories_at(db, seqs));
    std::vector<RelatedIdea> out;
    out.reserve(ranked.size());
    for (size_t i = 0; i < ranked.size(); ++i)
        out.push_back(RelatedIdea{std::move(records[i]), ranked[i].score, std::move(ranked[i].shared)});
    return out;
}

}  // namespace

Result<ListedWords> read_listed_words(Database& db) {
    NV_TRY_ASSIGN(ListedIdeaTexts listed, listed_idea_texts(db, ACTIVE_LIMIT));
    SearchWords words = cut_search_words(listed.texts);
    return ListedWords{std::move(listed), std::move(words)};
}

Database* search_reader(Mnem& mnem) {
    if (mnem.reader) return &mnem.reader;
    const char* file = sqlite3_db_filename(mnem.db.handle(), "main");
    if (file == nullptr || *file == '\0') return nullptr;
    auto opened = Database::open_read_only(file);
    if (!opened) return nullptr;
    Database reader = std::move(*opened);  // closed on every way out but the last
    std::string mmap = "PRAGMA mmap_size = ";
    mmap += std::to_string(APP_MMAP_BYTES);
    if (!reader.exec(mmap)) return nullptr;
    mnem.reader = std::move(reader);
    return &mnem.reader;
}

bool ListedAhead::start() {
    if (reader_.in_transaction() || !reader_.exec("BEGIN")) return false;
    // The first read of the transaction takes its snapshot.
    auto version = data_version(reader_);
    if (!version) {
        end();
        return false;
    }
    version_ = *version;
    try {
        worker_ = std::thread([this] {
            try {
                auto listed = listed_idea_texts(reader_, ACTIVE_LIMIT);
                if (!listed) {
                    result_ = std::move(listed).error();
                } else if (!stopped_) {
                    SearchWords words = cut_search_words(listed->texts);
                    result_ = ListedWords{std::move(*listed), std::move(words)};
                }
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    } catch (...) {
        end();  // no thread to be had: the caller reads alone
        return false;
    }
    return true;
}

void ListedAhead::stop() {
    if (!worker_.joinable()) return;
    stopped_ = true;
    sqlite3_interrupt(reader_.handle());
    worker_.join();
    end();
}

std::optional<ListedWords> ListedAhead::finish() {
    if (!worker_.joinable()) return std::nullopt;
    worker_.join();
    end();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (!result_ || !*result_) return std::nullopt;
    // A new read of the reader's own: its data version moved on exactly when
    // another connection committed since the snapshot `start` took.
    auto now = data_version(reader_);
    if (!now || *now != version_) return std::nullopt;
    return std::move(**result_);
}

void ListedAhead::end() { (void)reader_.exec("ROLLBACK"); }

Result<Json> cmd_search_ideas(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string query, arg_text(args, "query"));
    Database& db = *ctx.db;
    // The reader's snapshot must come before the shared connection's, which a
    // transaction the caller holds open may have taken already.
    std::optional<ListedAhead> ahead;
    if (!db.in_transaction() && &db == &ctx.app.mnem.db) {
        if (Database* reader = search_reader(ctx.app.mnem)) {
            ahead.emplace(*reader);
            if (!ahead->start()) ahead.reset();
        }
    }
    // The ranking reads only the active ideas' texts; full records are read for
    // the ideas answered, from the same state of the store.
    return in_read_snapshot(db, [&]() -> Result<Json> {
        // Takes the shared connection's snapshot before anything else.
        NV_TRY(data_version(db));
        NV_TRY_ASSIGN(std::optional<std::vector<int64_t>> full_text,
                      full_text_match_seqs(db, query, SEARCH_MATCH_LIMIT));
        // A query without a full-text term lists the latest ideas as its matches.
        const bool has_term = full_text.has_value();
        std::vector<int64_t> match_seqs;
        if (has_term) match_seqs.swap(*full_text);
        std::vector<Memory> matches;
        std::vector<RelatedIdea> related;
        if (has_term && match_seqs.empty()) {
            if (ahead) ahead->stop();  // no match: the active ideas are not wanted
        } else {
            std::optional<ListedWords> read_ahead = ahead ? ahead->finish() : std::nullopt;
            ListedWords active;
            if (read_ahead) {
                active = std::move(*read_ahead);
            } else {
                NV_TRY_ASSIGN(active, read_listed_words(db));
            }
            const std::vector<int64_t>& listed = active.listed.seqs;
            if (!has_term)
                match_seqs.assign(listed.begin(), listed.begin() + static_cast<ptrdiff_t>(std::min<size_t>(
                                                                      listed.size(), SEARCH_MATCH_LIMIT)));
            std::vector<RankedPlace> ranked = rank_search_words(active.words, match_places(listed, match_seqs));
            NV_TRY_ASSIGN(matches, memories_at(db, match_seqs));
            NV_TRY_ASSIGN(related, related_records(db, listed, std::move(ranked)));
        }
        Json j = object_with_room(2);
        j["matches"] = idea_records(matches);
        j["related"] = related_idea_records(related);
        return j;
    });
}

Result<Json> cmd_related_ideas(CommandContext& ctx, const Args& args) {
    NV_TRY_ASSIGN(std::string id, arg_text(args, "id"));
    Database& db = *ctx.db;
    return in_read_snapshot(db, [&]() -> Result<Json> {
        // Ids are unique: the idea's row number finds its one place in the list.
        NV_TRY_ASSIGN(std::optional<int64_t> seq, db.query_int("SELECT seq FROM memories WHERE id = ?1", id));
        if (!seq) return Json::array();
        NV_TRY_ASSIGN(ListedIdeaTexts active, listed_idea_texts(db, ACTIVE_LIMIT));
        auto at = std::find(active.seqs.begin(), active.seqs.end(), *seq);
        if (at == active.seqs.end()) return Json::array();  // archived, hidden or beyond the list
        std::vector<RankedPlace> ranked =
            related_places_of(active.texts, static_cast<size_t>(at - active.seqs.begin()));
        NV_TRY_ASSIGN(std::vector<RelatedIdea> related, related_records(db, active.seqs, std::move(ranked)));
        return related_idea_records(related);
    });
}

}  // namespace noverra::app
