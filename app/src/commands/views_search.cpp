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
#include <condition_variable>
#include <deque>
#include <mutex>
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
    return ListedWords{std::move(listed.seqs), std::move(words)};
}

Database* search_reader(Mnem& mnem) {
    if (mnem.reader) return &mnem.reader;
    const char* file = sqlite3_db_filename(mnem.db.handle(), "main");
    if (file == nullptr || *file == '\0') return nullptr;
    auto opened = open_mapped_reader(file, APP_MMAP_BYTES);
    if (!opened) return nullptr;
    mnem.reader = std::move(*opened);
    return &mnem.reader;
}

struct ListedAhead::Parts {
    struct Part {
        IdeaTextPart texts;  // dropped once cut
        std::optional<SearchWordsPart> words;
        std::exception_ptr failure;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Part> parts;  // stays in place while more are added
    size_t taken = 0;        // the parts a thread has begun to cut
    size_t cut = 0;          // the parts cut, or whose cut failed
    bool read = false;       // no part is to come
    bool stopped = false;    // the cut is unwanted

    // Cuts the next part not yet taken, the lock let go meanwhile; false when
    // there is none.
    bool cut_next(std::unique_lock<std::mutex>& lock) {
        if (taken == parts.size()) return false;
        Part& part = parts[taken++];
        lock.unlock();
        try {
            part.words.emplace(part.texts.texts);
        } catch (...) {
            part.failure = std::current_exception();
        }
        part.texts = {};
        lock.lock();
        if (++cut == parts.size() && read) changed.notify_all();
        return true;
    }

    // A helper's work: cuts parts as they come until the read ends. One that
    // starts late finds the parts taken and ends: the search never waits for a
    // thread that has not started working.
    void help() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopped) {
            if (cut_next(lock)) continue;
            if (read) return;
            changed.wait(lock);
        }
    }
};

namespace {

constexpr unsigned CUT_HELPERS = 2;

}  // namespace

bool ListedAhead::start() {
    if (reader_.in_transaction() || !reader_.exec("BEGIN")) return false;
    // The first read of the transaction takes its snapshot.
    auto version = data_version(reader_);
    if (!version) {
        end();
        return false;
    }
    version_ = *version;
    parts_ = std::make_shared<Parts>();
    try {
        worker_ = std::thread([this, shared = parts_] {
            Parts& p = *shared;
            try {
                result_ = listed_idea_parts(reader_, ACTIVE_LIMIT, part_bytes_, [&p](IdeaTextPart part) {
                    {
                        std::lock_guard<std::mutex> lock(p.mutex);
                        p.parts.push_back({std::move(part), std::nullopt, nullptr});
                    }
                    p.changed.notify_one();  // whichever thread wakes takes it
                });
            } catch (...) {
                failure_ = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(p.mutex);
                p.read = true;
            }
            p.changed.notify_all();
        });
    } catch (...) {
        end();  // no thread to be had: the caller reads alone
        return false;
    }
    for (unsigned h = 0; h < CUT_HELPERS; ++h) {
        try {
            std::thread([shared = parts_] { shared->help(); }).detach();
        } catch (...) {
            break;  // no thread to be had: the caller cuts the rest
        }
    }
    return true;
}

void ListedAhead::stop() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(parts_->mutex);
        parts_->stopped = true;
    }
    parts_->changed.notify_all();
    sqlite3_interrupt(reader_.handle());
    worker_.join();
    end();
}

std::optional<ListedWords> ListedAhead::finish() {
    if (!worker_.joinable()) return std::nullopt;
    Parts& p = *parts_;
    {
        // The caller cuts parts too, until every part read is cut.
        std::unique_lock<std::mutex> lock(p.mutex);
        for (;;) {
            if (p.cut_next(lock)) continue;
            if (p.read && p.cut == p.parts.size()) break;
            p.changed.wait(lock);
        }
    }
    worker_.join();
    end();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    for (Parts::Part& part : p.parts)
        if (part.failure) std::rethrow_exception(part.failure);
    if (!result_ || !*result_) return std::nullopt;
    // A new read of the reader's own: its data version moved on exactly when
    // another connection committed since the snapshot `start` took.
    auto now = data_version(reader_);
    if (!now || *now != version_) return std::nullopt;
    std::vector<SearchWordsPart> cut;
    cut.reserve(p.parts.size());
    for (Parts::Part& part : p.parts) cut.push_back(std::move(*part.words));
    ListedIdeaPlaces& listed = **result_;
    SearchWords words = SearchWordsPart::join(cut, listed.places);
    return ListedWords{std::move(listed.seqs), std::move(words)};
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
            const std::vector<int64_t>& listed = active.seqs;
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
