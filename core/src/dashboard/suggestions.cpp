#include <algorithm>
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

// The ideas the suggestions compare, in the store's listing order: active and
// not removed, pinned first, then the most recently changed, at most 5,000.
//
// The store's listing sorts whole rows in SQLite, which costs more than the
// rest of this function together. The same rows are read here in table order
// and sorted stably in memory: SQLite's sort keeps rows with equal keys in
// table order too, so the list is the same, ties and cut included.
Result<std::vector<Memory>> active_ideas(Database& db) {
    NV_TRY_ASSIGN(std::vector<Memory> rows,
                  query_memories(db,
                                 "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM
                                 " WHERE m.hidden_status IS NULL AND m.status != ?1",
                                 "archived"));
    // Sorting positions moves each idea once, not once per step of the sort.
    std::vector<uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        bool pinned_a = rows[a].status == "pinned", pinned_b = rows[b].status == "pinned";
        if (pinned_a != pinned_b) return pinned_a;
        return rows[a].updated_at > rows[b].updated_at;
    });
    if (order.size() > static_cast<size_t>(SUGGESTION_IDEA_LIMIT)) order.resize(SUGGESTION_IDEA_LIMIT);
    std::vector<Memory> ideas;
    ideas.reserve(order.size());
    for (uint32_t at : order) ideas.push_back(std::move(rows[at]));
    return ideas;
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
    const size_t vocab_size = vocab.size();

    // The pairs are joined in the order (i ascending, then j ascending), since the
    // roots, and so the order of the groups, depend on it; only pairs that can
    // match are looked at, and each of those is then tested exactly.
    //
    // A match shares at least t = max(2, ceil(|A| / 2)) words of each of its two
    // sets. Order every set rarest word first (one order for all sets): the
    // first k shared words then lie within the first |A| - t + k words of each
    // set. So with k = min(3, t) per set, two ideas whose prefixes of that length
    // hold fewer than the smaller k of the two shared words cannot match.
    std::vector<uint32_t> df(vocab_size, 0);
    for (uint32_t w : sets.ids) ++df[w];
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

    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t{0});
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
            if (!similar(shared, size_i, sets.count(j))) continue;
            size_t ri = find_root(parent, i);
            size_t rj = find_root(parent, j);
            parent[ri] = rj;
        }
        for (const uint32_t* w = sets.begin(i); w != sets.end(i); ++w) in_current[*w] = 0;
        candidates.clear();
    }

    // Members by root, roots ascending, members ascending.
    std::vector<std::vector<size_t>> by_root(n);
    for (size_t x = 0; x < n; ++x) by_root[find_root(parent, x)].push_back(x);
    std::vector<std::vector<size_t>> groups;
    for (auto& g : by_root)
        if (g.size() >= 2) groups.push_back(std::move(g));
    return groups;
}

Result<std::vector<Suggestion>> consolidation_suggestions(Database& db) {
    NV_TRY_ASSIGN(std::vector<Memory> ideas, active_ideas(db));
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
