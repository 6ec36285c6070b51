#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "noverra/dashboard.hpp"
#include "themes_tokens.hpp"

namespace noverra {

namespace {

using words::IdSet;

// A word of the suggestion rule: at least 3 characters, not a suggestion stop
// word. Runs of digits count.
bool suggestion_word(const words::WordInfo& w) { return w.chars >= 3 && !w.suggestion_stop; }

IdSet suggestion_word_ids(words::Vocabulary& vocab, const Memory& m, std::string& buf) {
    IdSet out;
    auto add = [&](const words::Token& t) {
        if (t.lowered.size() < 3) return;
        uint32_t id = vocab.intern(t.lowered);
        if (suggestion_word(vocab.info[id])) out.push_back(id);
    };
    // Name and description are joined by one blank, which separates like any other.
    words::for_each_token(m.name, buf, add);
    words::for_each_token(m.description, buf, add);
    words::normalize(out);
    return out;
}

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

// The ideas the suggestions compare: active and not removed, pinned first, then
// the most recently changed, at most 5,000.
Result<std::vector<Memory>> active_ideas(Database& db) {
    return query_memories(db,
                          "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM
                          " WHERE m.hidden_status IS NULL AND m.status != ?1\n"
                          "ORDER BY m.status = 'pinned' DESC, m.updated_at DESC LIMIT 5000",
                          "archived");
}

}  // namespace

WordSet suggestion_words(const Memory& m) {
    words::Vocabulary vocab;
    std::string buf;
    WordSet out;
    for (uint32_t id : suggestion_word_ids(vocab, m, buf)) out.insert(vocab.text(id));
    return out;
}

std::vector<std::vector<size_t>> consolidation_groups(const std::vector<Memory>& ideas) {
    const size_t n = ideas.size();
    words::Vocabulary vocab;
    std::vector<IdSet> sets(n);
    std::string buf;
    for (size_t i = 0; i < n; ++i) sets[i] = suggestion_word_ids(vocab, ideas[i], buf);

    // The pairs are joined in the order (i ascending, then j ascending), since the
    // roots, and so the order of the groups, depend on it. Only pairs that can
    // match are visited: a match shares at least t = max(2, ceil(|A| / 2)) words
    // of each set, so with every set ordered rarest word first, the first
    // |A| - t + 1 words of the two sets must meet (prefix filtering). Each
    // candidate pair is then tested exactly.
    const size_t vocab_size = vocab.info.size();
    std::vector<uint32_t> df(vocab_size, 0);
    for (const auto& s : sets)
        for (uint32_t w : s) ++df[w];
    auto rarer = [&](uint32_t a, uint32_t b) { return df[a] != df[b] ? df[a] < df[b] : a < b; };

    std::vector<std::vector<uint32_t>> prefix_holders(vocab_size);  // word -> positions, ascending
    std::vector<IdSet> prefixes(n);
    for (size_t i = 0; i < n; ++i) {
        size_t size = sets[i].size();
        if (size < 2) continue;  // shares fewer than 2 words with anything
        size_t t = std::max<size_t>(2, (size + 1) / 2);
        IdSet ordered = sets[i];
        std::sort(ordered.begin(), ordered.end(), rarer);
        ordered.resize(size - t + 1);
        for (uint32_t w : ordered) prefix_holders[w].push_back(static_cast<uint32_t>(i));
        prefixes[i] = std::move(ordered);
    }

    std::vector<size_t> parent(n);
    std::iota(parent.begin(), parent.end(), size_t{0});
    std::vector<char> seen(n, 0);
    std::vector<uint32_t> candidates;
    for (size_t i = 0; i < n; ++i) {
        const size_t size_i = sets[i].size();
        for (uint32_t w : prefixes[i]) {
            const auto& holders = prefix_holders[w];
            for (auto it = std::upper_bound(holders.begin(), holders.end(), static_cast<uint32_t>(i));
                 it != holders.end(); ++it) {
                uint32_t j = *it;
                if (seen[j]) continue;
                // A match needs the smaller set to hold at least half of the larger.
                size_t size_j = sets[j].size();
                if (2 * std::min(size_i, size_j) < std::max(size_i, size_j)) continue;
                seen[j] = 1;
                candidates.push_back(j);
            }
        }
        std::sort(candidates.begin(), candidates.end());
        for (uint32_t j : candidates) {
            seen[j] = 0;
            if (!similar(words::count_shared(sets[i], sets[j]), size_i, sets[j].size())) continue;
            size_t ri = find_root(parent, i);
            size_t rj = find_root(parent, j);
            parent[ri] = rj;
        }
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
        std::string key;
        for (size_t k = 0; k < ids.size(); ++k) {
            if (k) key += ',';
            key += ids[k];
        }
        if (dismissed.count(key)) continue;

        Suggestion s;
        s.key = std::move(key);
        bool all_global = true;
        for (size_t x : group) {
            const Memory& m = ideas[x];
            if (m.project_name) s.projects.push_back(*m.project_name);
            if (m.scope != "global") all_global = false;
            s.memories.push_back(m);
        }
        std::sort(s.projects.begin(), s.projects.end());
        s.projects.erase(std::unique(s.projects.begin(), s.projects.end()), s.projects.end());
        s.kind = (s.projects.size() < 2 || all_global) ? "merge" : "promote";
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace noverra
