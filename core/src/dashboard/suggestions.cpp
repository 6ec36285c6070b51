#if defined(__x86_64__) && defined(__linux__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdint>
#include <numeric>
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

// The suggestion words of each idea: name and description, one set per idea.
void suggestion_word_sets(const std::vector<Memory>& ideas, words::Vocabulary& vocab, words::WordSets& sets) {
    words::reserve_sets(sets, ideas, false);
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

    std::vector<uint32_t> overlap(n, 0);  // shared prefix words with the current i
    std::vector<uint32_t> seen_in(vocab_size, 0);
    std::vector<char> in_current(vocab_size, 0);
    std::vector<uint32_t> touched(n), candidates;
    for (size_t i = 0; i < n; ++i) {
        if (!need[i]) continue;
        // Positions before i were visited already; holders lists are ascending, so
        // the entries after i's own are the later positions. The first visit of a
        // position records it; without a branch, as the hits come in no pattern.
        size_t touched_count = 0;
        for (uint32_t p = prefix_start[i]; p < prefix_start[i + 1]; ++p) {
            const uint32_t w = prefix_ids[p];
            const uint32_t end = holder_start[w + 1];
            for (uint32_t h = holder_start[w] + ++seen_in[w]; h < end; ++h) {
                const uint32_t j = holders[h];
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
            if (similar(shared, size_i, sets.count(j))) join(i, j);
        }
        for (const uint32_t* w = sets.begin(i); w != sets.end(i); ++w) in_current[*w] = 0;
        candidates.clear();
    }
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
    std::vector<uint32_t> matches;
    for (size_t a = 0; a < r.position.size(); ++a) {
        matches.clear();
#if defined(__x86_64__) && defined(__linux__)
        if (wide)
            matches_of_one_word_row_wide(r, a, matches);
        else
#endif
            matches_of_row(r, a, a + 1, matches);
        for (uint32_t b : matches) join(r.position[a], r.position[b]);
    }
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

}  // namespace

WordSet suggestion_words(const Memory& m) {
    words::Vocabulary vocab;
    words::WordSets sets;
    suggestion_word_sets({m}, vocab, sets);
    WordSet out;
    for (const uint32_t* w = sets.begin(0); w != sets.end(0); ++w) out.insert(vocab.text(*w));
    return out;
}

std::vector<std::vector<size_t>> consolidation_groups(const std::vector<Memory>& ideas) {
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

Result<std::vector<Suggestion>> consolidation_suggestions(Database& db) {
    // The active ideas in the store's listing order, which fixes the positions.
    NV_TRY_ASSIGN(std::vector<Memory> ideas,
                  query_memories(db, MemoryFilter{.limit = static_cast<uint64_t>(SUGGESTION_IDEA_LIMIT)}));
    auto groups = consolidation_groups(ideas);

    std::unordered_set<std::string> dismissed;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT key FROM dismissed_suggestions"));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(std::string key, st.get_text(0));
            dismissed.insert(std::move(key));
        }
    }

    std::vector<Suggestion> out;
    for (const auto& group : groups) {
        std::vector<std::string> ids;
        for (size_t x : group) ids.push_back(ideas[x].id);
        std::sort(ids.begin(), ids.end());
        std::string key = join(ids, ",");
        if (dismissed.count(key)) continue;

        Suggestion s;
        s.key = std::move(key);
        bool all_global = true;
        for (size_t x : group) {
            // An idea belongs to one group at most: it moves into its suggestion.
            Memory& m = ideas[x];
            if (m.project_name) s.projects.push_back(*m.project_name);
            if (m.scope != "global") all_global = false;
            s.memories.push_back(std::move(m));
        }
        std::sort(s.projects.begin(), s.projects.end());
        s.projects.erase(std::unique(s.projects.begin(), s.projects.end()), s.projects.end());
        s.kind = (s.projects.size() < 2 || all_global) ? "merge" : "promote";
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace noverra
