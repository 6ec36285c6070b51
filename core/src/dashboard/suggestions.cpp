#if defined(__x86_64__) && defined(__linux__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>
#include <iterator>
#include <memory>
#include <unordered_set>

#include "noverra/dashboard.hpp"
#include "noverra/text.hpp"
#include "themes/tokens.hpp"

namespace noverra {

namespace {

// The root of x; every position on the way is pointed straight at it.
size_t find_root(std::vector<size_t>& parent, size_t x) {
    size_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
        size_t next = parent[x];
        parent[x] = root;
        x = next;
    }
    return root;
}

bool similar(size_t shared, size_t size_a, size_t size_b) {
    if (shared < 2) return false;
    return static_cast<double>(shared) / static_cast<double>(std::max(size_a, size_b)) >= 0.5;
}

// What the suggestions compare of an idea: its name and its description.
struct SuggestionText {
    std::string_view name, description;
};

// The suggestion words of each idea, one set per idea.
void suggestion_word_sets(const std::vector<SuggestionText>& ideas, words::Vocabulary& vocab, words::WordSets& sets) {
    size_t bytes = 0;
    for (const auto& m : ideas) bytes += m.name.size() + m.description.size() + 2;
    // A word takes at least 4 bytes of text with its separator.
    sets.ids.reserve(bytes / 4 + ideas.size());
    sets.start.reserve(ideas.size() + 1);
    words::SetBuilder b(vocab, sets);
    std::string scratch;
    auto add = [&](const words::Token& t) {
        if (t.size < 3) return;
        uint32_t id = vocab.intern(t);
        if (vocab.flags(id) & words::Vocabulary::SUGGESTION_WORD) b.add(id);
    };
    for (const auto& m : ideas) {
        // Name and description are joined by one blank, which separates like any other.
        words::for_each_token(m.name, scratch, add);
        words::for_each_token(m.description, scratch, add);
        b.finish();
    }
}

std::vector<SuggestionText> texts_of(const std::vector<Memory>& ideas) {
    std::vector<SuggestionText> out;
    out.reserve(ideas.size());
    for (const auto& m : ideas) out.push_back({m.name, m.description});
    return out;
}

// The matching pairs found by one share of the search, in the order the
// sequential search meets them, minus each pair whose two ideas earlier pairs of
// the same share joined already: those were joined then in the whole search too,
// which takes every earlier pair, so dropping them changes no root.
class PairsFound {
public:
    explicit PairsFound(size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), size_t{0}); }
    void add(size_t i, size_t j) {
        size_t ri = find_root(parent_, i), rj = find_root(parent_, j);
        if (ri == rj) return;
        parent_[ri] = rj;
        pairs_.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(j));
    }
    const std::vector<std::pair<uint32_t, uint32_t>>& pairs() const { return pairs_; }

private:
    std::vector<size_t> parent_;
    std::vector<std::pair<uint32_t, uint32_t>> pairs_;
};

// Runs search(first, end, found) over the rows [0, rows) cut into slices, on a
// few threads when there is enough to share, and joins the pairs slice by slice,
// in row order: the same joins in the same order as one pass over all rows.
template <class Search, class Join>
void search_in_slices(size_t rows, size_t n, Search&& search, Join&& join) {
    constexpr size_t ROWS_PER_THREAD = 600;  // below this a thread costs more than it saves
    constexpr size_t MAX_THREADS = 4;
    size_t threads = std::min<size_t>(MAX_THREADS, std::max(1u, std::thread::hardware_concurrency()));
    threads = std::min(threads, rows / ROWS_PER_THREAD);
    if (threads <= 1) {
        PairsFound found(n);
        search(size_t{0}, rows, found);
        for (auto [i, j] : found.pairs()) join(i, j);
        return;
    }
    // Slices handed out in turn; the earlier rows weigh more (more later rows to
    // test), so the slices are many and small enough to even out.
    const size_t slices = threads * 8;
    const size_t per_slice = (rows + slices - 1) / slices;
    std::vector<std::optional<PairsFound>> found(slices);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k; (k = next.fetch_add(1)) < slices;) {
            found[k].emplace(n);
            search(std::min(rows, k * per_slice), std::min(rows, (k + 1) * per_slice), *found[k]);
        }
    };
    std::vector<std::thread> pool;
    try {
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than hoped for: the ones there are, this one included, do it all.
    }
    work();
    for (auto& t : pool) t.join();
    for (const auto& f : found)
        for (auto [i, j] : f->pairs()) join(i, j);
}

// How many shared words, at least, the prefixes of two matching ideas hold.
constexpr size_t PREFIX_OVERLAP = 4;

// The pairs that can match, found through the rarest words of each set; each is
// then tested exactly.
//
// A match shares at least t = max(2, ceil(|A| / 2)) words of each of its two
// sets. Order every set rarest word first (one order for all sets): the first k
// shared words then lie within the first |A| - t + k words of each set. So with
// k = min(4, t) per set, two ideas whose prefixes of that length hold fewer than
// the smaller k of the two shared words cannot match.
template <class Join>
void join_by_prefixes(const words::WordSets& sets, const std::vector<uint32_t>& df, Join&& join) {
    const size_t n = sets.size();
    const size_t vocab_size = df.size();
    auto rarer = [&](uint32_t a, uint32_t b) { return df[a] != df[b] ? df[a] < df[b] : a < b; };

    std::vector<uint32_t> need(n, 0);  // k of each set; 0: cannot match
    std::vector<uint32_t> prefix_ids;  // the prefixes, one after the other
    prefix_ids.reserve(sets.ids.size());
    std::vector<uint32_t> prefix_start(n + 1, 0);
    std::vector<uint32_t> holder_start(vocab_size + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        size_t size = sets.count(i);
        if (size >= 2) {
            size_t t = std::max<size_t>(2, (size + 1) / 2);
            size_t k = std::min(PREFIX_OVERLAP, t);
            size_t at = prefix_ids.size();
            prefix_ids.insert(prefix_ids.end(), sets.begin(i), sets.end(i));
            std::sort(prefix_ids.begin() + static_cast<ptrdiff_t>(at), prefix_ids.end(), rarer);
            prefix_ids.resize(at + size - t + k);
            for (size_t p = at; p < prefix_ids.size(); ++p) ++holder_start[prefix_ids[p] + 1];
            need[i] = static_cast<uint32_t>(k);
        }
        prefix_start[i + 1] = static_cast<uint32_t>(prefix_ids.size());
    }
    // word -> the positions whose prefix holds it, ascending
    for (size_t w = 0; w < vocab_size; ++w) holder_start[w + 1] += holder_start[w];
    std::vector<uint32_t> holders(prefix_ids.size());
    {
        std::vector<uint32_t> fill(holder_start.begin(), holder_start.end() - 1);
        for (uint32_t i = 0; i < n; ++i)
            for (uint32_t p = prefix_start[i]; p < prefix_start[i + 1]; ++p) holders[fill[prefix_ids[p]]++] = i;
    }

    auto search = [&](size_t first, size_t end, PairsFound& found) {
        std::vector<uint32_t> overlap(n, 0);  // shared prefix words with the current i
        std::vector<char> in_current(vocab_size, 0);
        std::vector<uint32_t> touched(n), candidates;
        for (size_t i = first; i < end; ++i) {
            if (!need[i]) continue;
            // The holders lists are ascending: the entries after i's own are the
            // later positions. The first visit of a position records it; without
            // a branch, as the hits come in no pattern.
            size_t touched_count = 0;
            for (uint32_t p = prefix_start[i]; p < prefix_start[i + 1]; ++p) {
                const uint32_t w = prefix_ids[p];
                const uint32_t* list_end = holders.data() + holder_start[w + 1];
                for (const uint32_t* h = std::upper_bound(static_cast<const uint32_t*>(holders.data() + holder_start[w]), list_end, static_cast<uint32_t>(i));
                     h < list_end; ++h) {
                    const uint32_t j = *h;
                    touched[touched_count] = j;
                    touched_count += overlap[j]++ == 0;
                }
            }
            const size_t size_i = sets.count(i);
            for (size_t t = 0; t < touched_count; ++t) {
                const uint32_t j = touched[t];
                uint32_t prefix_shared = overlap[j];
                overlap[j] = 0;
                if (prefix_shared < std::min(need[i], need[j])) continue;
                // The smaller set must hold at least half of the larger one.
                const size_t size_j = sets.count(j);
                if (2 * std::min(size_i, size_j) < std::max(size_i, size_j)) continue;
                candidates.push_back(j);
            }
            if (candidates.empty()) continue;
            std::sort(candidates.begin(), candidates.end());
            for (const uint32_t* w = sets.begin(i); w != sets.end(i); ++w) in_current[*w] = 1;
            for (uint32_t j : candidates) {
                size_t shared = 0;
                for (const uint32_t* w = sets.begin(j); w != sets.end(j); ++w) shared += in_current[*w];
                if (similar(shared, size_i, sets.count(j))) found.add(i, j);
            }
            for (const uint32_t* w = sets.begin(i); w != sets.end(i); ++w) in_current[*w] = 0;
            candidates.clear();
        }
    };
    search_in_slices(n, n, search, join);
}

// The sets of two words or more as bit rows over the words held by two sets or
// more (a word of one set only is never shared, though it counts in the size),
// with the least number of shared words each set needs: max(2, ceil(|A| / 2)).
// Since shared / max(|A|, |B|) >= 0.5 is shared >= ceil(max(|A|, |B|) / 2), a
// pair matches exactly when the shared bits reach the larger of the two needs.
struct BitRows {
    size_t words_per_row = 0;
    std::vector<uint32_t> position;  // the set each row stands for, ascending
    std::vector<uint32_t> need;
    std::vector<uint64_t> bits;
};

// How many 64-bit words a row over the shared words takes, and how many rows.
std::pair<size_t, size_t> bit_row_shape(const words::WordSets& sets, const std::vector<uint32_t>& df) {
    size_t shared_words = 0, rows = 0;
    for (uint32_t d : df) shared_words += d >= 2;
    for (size_t i = 0; i < sets.size(); ++i) rows += sets.count(i) >= 2;
    return {(shared_words + 63) / 64, rows};
}

BitRows bit_rows(const words::WordSets& sets, const std::vector<uint32_t>& df) {
    BitRows r;
    std::vector<uint32_t> bit(df.size(), UINT32_MAX);
    uint32_t next = 0;
    for (size_t w = 0; w < df.size(); ++w)
        if (df[w] >= 2) bit[w] = next++;
    r.words_per_row = (next + 63) / 64;
    for (size_t i = 0; i < sets.size(); ++i) {
        size_t size = sets.count(i);
        if (size < 2) continue;
        r.position.push_back(static_cast<uint32_t>(i));
        r.need.push_back(static_cast<uint32_t>(std::max<size_t>(2, (size + 1) / 2)));
        size_t at = r.bits.size();
        r.bits.resize(at + r.words_per_row, 0);
        for (const uint32_t* w = sets.begin(i); w != sets.end(i); ++w)
            if (bit[*w] != UINT32_MAX) r.bits[at + bit[*w] / 64] |= uint64_t{1} << (bit[*w] % 64);
    }
    return r;
}

// The rows after `a` that match row a, ascending, appended to `out`. The
// popcount instruction is chosen at run time where the processor has it.
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("popcnt", "default")))
#endif
void matches_of_row(const BitRows& r, size_t a, size_t from, std::vector<uint32_t>& out) {
    const size_t rows = r.position.size(), width = r.words_per_row;
    const uint32_t need_a = r.need[a];
    if (width == 1) {
        const uint64_t row_a = r.bits[a];
        for (size_t b = from; b < rows; ++b)
            if (static_cast<uint32_t>(std::popcount(row_a & r.bits[b])) >= std::max(need_a, r.need[b]))
                out.push_back(static_cast<uint32_t>(b));
        return;
    }
    const uint64_t* row_a = r.bits.data() + a * width;
    for (size_t b = from; b < rows; ++b) {
        const uint64_t* row_b = r.bits.data() + b * width;
        uint32_t shared = 0;
        for (size_t w = 0; w < width; ++w) shared += static_cast<uint32_t>(std::popcount(row_a[w] & row_b[w]));
        if (shared >= std::max(need_a, r.need[b])) out.push_back(static_cast<uint32_t>(b));
    }
}

#if defined(__x86_64__) && defined(__linux__)
// A few hundred words in all fit one 64-bit row word, and then every pair costs
// an AND, a popcount and a comparison: eight pairs per step with AVX-512, the
// rest of the rows one at a time.
__attribute__((target("avx512f,avx512vpopcntdq")))
void matches_of_one_word_row_wide(const BitRows& r, size_t a, std::vector<uint32_t>& out) {
    const size_t rows = r.position.size();
    const __m512i row_a = _mm512_set1_epi64(static_cast<long long>(r.bits[a]));
    const __m512i need_a = _mm512_set1_epi64(r.need[a]);
    size_t b = a + 1;
    for (; b + 8 <= rows; b += 8) {
        const __m512i shared = _mm512_popcnt_epi64(_mm512_and_si512(row_a, _mm512_loadu_si512(r.bits.data() + b)));
        // The zero-masking forms: g++ 12 warns of the others' undefined start value.
        const __m512i need_b = _mm512_maskz_cvtepu32_epi64(
            0xFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.need.data() + b)));
        for (__mmask8 hits = static_cast<__mmask8>(_mm512_cmpge_epu64_mask(shared, need_a) &
                                                   _mm512_cmpge_epu64_mask(shared, need_b));
             hits; hits &= static_cast<__mmask8>(hits - 1))
            out.push_back(static_cast<uint32_t>(b + static_cast<size_t>(__builtin_ctz(hits))));
    }
    matches_of_row(r, a, b, out);
}

bool has_wide_popcount() {
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vpopcntdq");
    return has;
}
#endif

// Every pair of sets tested on its bit rows: the quicker search when a few
// hundred words fill most sets, so that nearly every pair shares some.
template <class Join>
void join_by_bitsets(const words::WordSets& sets, const std::vector<uint32_t>& df, Join&& join) {
    BitRows r = bit_rows(sets, df);
#if defined(__x86_64__) && defined(__linux__)
    const bool wide = r.words_per_row == 1 && has_wide_popcount();
#else
    const bool wide = false;
#endif
    auto search = [&](size_t first, size_t end, PairsFound& found) {
        std::vector<uint32_t> matches;
        for (size_t a = first; a < end; ++a) {
            matches.clear();
#if defined(__x86_64__) && defined(__linux__)
            if (wide)
                matches_of_one_word_row_wide(r, a, matches);
            else
#endif
                matches_of_row(r, a, a + 1, matches);
            for (uint32_t b : matches) found.add(r.position[a], r.position[b]);
        }
    };
    search_in_slices(r.position.size(), sets.size(), search, join);
}

// The prefix search costs about one step per two holders of a common word; the
// bit search one step per pair and row word, each several times cheaper than a
// step of the prefix search, which lands in a scattered counter.
bool bitset_search_is_cheaper(const words::WordSets& sets, const std::vector<uint32_t>& df) {
    constexpr double PREFIX_STEP_COST = 4.0;
    double prefix_steps = 0;
    for (uint32_t d : df) prefix_steps += 0.5 * static_cast<double>(d) * static_cast<double>(d);
    auto [width, rows] = bit_row_shape(sets, df);
    double bit_steps = 0.5 * static_cast<double>(rows) * static_cast<double>(rows) * static_cast<double>(width);
    return bit_steps < PREFIX_STEP_COST * prefix_steps;
}

// Groups of the ideas whose texts are given, as consolidation_groups describes.
std::vector<std::vector<size_t>> groups_of_texts(const std::vector<SuggestionText>& ideas) {
    const size_t n = ideas.size();
    words::Vocabulary vocab;
    words::WordSets sets;
    suggestion_word_sets(ideas, vocab, sets);

    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t{0});
    auto join = [&parent](size_t i, size_t j) {
        size_t ri = find_root(parent, i);
        size_t rj = find_root(parent, j);
        parent[ri] = rj;
    };
    // Both searches find exactly the matching pairs and join them in the order
    // (i ascending, then j ascending), since the roots, and so the order of the
    // groups, depend on it. Which one is quicker depends on how the words spread.
    std::vector<uint32_t> df(vocab.size(), 0);
    for (uint32_t w : sets.ids) ++df[w];
    if (bitset_search_is_cheaper(sets, df))
        join_by_bitsets(sets, df, join);
    else
        join_by_prefixes(sets, df, join);

    // Members by root, roots ascending, members ascending.
    std::vector<std::vector<size_t>> by_root(n);
    for (size_t x = 0; x < n; ++x) by_root[find_root(parent, x)].push_back(x);
    std::vector<std::vector<size_t>> groups;
    for (auto& g : by_root)
        if (g.size() >= 2) groups.push_back(std::move(g));
    return groups;
}

// The active ideas as the suggestions read them, in the listing order of
// query_memories: their texts, ids and row numbers, without the rest of their
// records. The views point into `held`.
struct ActiveTexts {
    std::vector<int64_t> seqs;
    std::vector<SuggestionText> texts;
    std::vector<std::string_view> ids;
    std::unique_ptr<std::string> held;
};

Result<ActiveTexts> read_active_texts(Database& db) {
    struct Row {
        int64_t seq;
        size_t at[5];  // updated_at, id, name, description, end
    };
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT m.seq, m.status = 'pinned', m.updated_at, m.id, m.name, m.description"
                                           " FROM memories m NOT INDEXED"
                                           " WHERE " NOVERRA_LISTED_WHERE));
    auto held = std::make_unique<std::string>();
    std::vector<Row> rows;
    std::vector<char> pinned;
    for (;;) {
        NV_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        Row r{};
        NV_TRY_ASSIGN(r.seq, st.get_int(0));
        NV_TRY_ASSIGN(int64_t is_pinned, st.get_int(1));
        for (int col = 2; col <= 5; ++col) {
            r.at[col - 2] = held->size();
            NV_TRY_ASSIGN(std::string_view text, st.get_text_view(col));
            held->append(text);
        }
        r.at[4] = held->size();
        rows.push_back(r);
        pinned.push_back(is_pinned != 0);
    }
    const std::string_view text = *held;
    auto field = [&](const Row& r, size_t k) { return text.substr(r.at[k], r.at[k + 1] - r.at[k]); };
    std::vector<std::string_view> updated_at;
    updated_at.reserve(rows.size());
    for (const auto& r : rows) updated_at.push_back(field(r, 0));
    ActiveTexts out;
    for (uint32_t i : listing_order(pinned, updated_at, static_cast<uint64_t>(SUGGESTION_IDEA_LIMIT))) {
        const Row& r = rows[i];
        out.seqs.push_back(r.seq);
        out.ids.push_back(field(r, 1));
        out.texts.push_back({field(r, 2), field(r, 3)});
    }
    out.held = std::move(held);
    return out;
}

Result<std::unordered_set<std::string>> dismissed_keys(Database& db) {
    std::unordered_set<std::string> dismissed;
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT key FROM dismissed_suggestions"));
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) return dismissed;
        NV_TRY_ASSIGN(std::string key, st.get_text(0));
        dismissed.insert(std::move(key));
    }
}

// The member ids sorted by bytes and joined with ",".
template <class IdOf>
std::string group_key(const std::vector<size_t>& group, IdOf&& id_of) {
    std::vector<std::string_view> ids;
    ids.reserve(group.size());
    for (size_t x : group) ids.push_back(id_of(x));
    std::sort(ids.begin(), ids.end());
    std::string key;
    for (std::string_view id : ids) {
        if (!key.empty()) key += ',';
        key += id;
    }
    return key;
}

// The groups that make suggestions, each with its key: those whose key the user
// has not dismissed.
template <class IdOf>
Result<std::vector<std::pair<std::string, const std::vector<size_t>*>>> offered(
    Database& db, const std::vector<std::vector<size_t>>& groups, IdOf&& id_of) {
    NV_TRY_ASSIGN(auto dismissed, dismissed_keys(db));
    std::vector<std::pair<std::string, const std::vector<size_t>*>> out;
    for (const auto& group : groups) {
        std::string key = group_key(group, id_of);
        if (!dismissed.count(key)) out.emplace_back(std::move(key), &group);
    }
    return out;
}

// The suggestion of one group: its members in input order.
Suggestion suggestion_of(std::string key, std::vector<Memory> members) {
    Suggestion s;
    s.key = std::move(key);
    bool all_global = true;
    for (const Memory& m : members) {
        if (m.project_name) s.projects.push_back(*m.project_name);
        if (m.scope != "global") all_global = false;
    }
    std::sort(s.projects.begin(), s.projects.end());
    s.projects.erase(std::unique(s.projects.begin(), s.projects.end()), s.projects.end());
    s.kind = (s.projects.size() < 2 || all_global) ? "merge" : "promote";
    s.memories = std::move(members);
    return s;
}

}  // namespace

WordSet suggestion_words(const Memory& m) {
    words::Vocabulary vocab;
    words::WordSets sets;
    suggestion_word_sets(texts_of({m}), vocab, sets);
    WordSet out;
    for (const uint32_t* w = sets.begin(0); w != sets.end(0); ++w) out.insert(vocab.text(*w));
    return out;
}

std::vector<std::vector<size_t>> consolidation_groups(const std::vector<Memory>& ideas) {
    return groups_of_texts(texts_of(ideas));
}

Result<std::vector<Suggestion>> consolidation_suggestions(Database& db) {
    // The texts of the active ideas first, and full records only for the ideas
    // that end up in a suggestion; both from one state of the store.
    return in_read_snapshot(db, [&]() -> Result<std::vector<Suggestion>> {
        NV_TRY_ASSIGN(ActiveTexts active, read_active_texts(db));
        auto groups = groups_of_texts(active.texts);
        NV_TRY_ASSIGN(auto kept, offered(db, groups, [&](size_t x) { return active.ids[x]; }));
        std::vector<int64_t> seqs;
        for (const auto& [key, group] : kept)
            for (size_t x : *group) seqs.push_back(active.seqs[x]);
        NV_TRY_ASSIGN(std::vector<Memory> records, memories_at(db, seqs));
        std::vector<Suggestion> out;
        auto next = records.begin();
        for (auto& [key, group] : kept) {
            auto end = next + static_cast<ptrdiff_t>(group->size());
            out.push_back(suggestion_of(std::move(key), std::vector<Memory>(std::make_move_iterator(next),
                                                                             std::make_move_iterator(end))));
            next = end;
        }
        return out;
    });
}

Result<std::vector<Suggestion>> consolidation_suggestions(Database& db, std::vector<Memory> active) {
    auto groups = consolidation_groups(active);
    NV_TRY_ASSIGN(auto kept, offered(db, groups, [&](size_t x) -> std::string_view { return active[x].id; }));
    std::vector<Suggestion> out;
    for (auto& [key, group] : kept) {
        // An idea belongs to one group at most: it moves into its suggestion.
        std::vector<Memory> members;
        members.reserve(group->size());
        for (size_t x : *group) members.push_back(std::move(active[x]));
        out.push_back(suggestion_of(std::move(key), std::move(members)));
    }
    return out;
}

Result<size_t> consolidation_suggestion_count(Database& db) {
    NV_TRY_ASSIGN(ActiveTexts active, read_active_texts(db));
    auto groups = groups_of_texts(active.texts);
    NV_TRY_ASSIGN(auto kept, offered(db, groups, [&](size_t x) { return active.ids[x]; }));
    return kept.size();
}

}  // namespace noverra
