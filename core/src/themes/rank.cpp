#include <algorithm>
#include <cmath>
#include <numeric>

#include "noverra/themes.hpp"
#include "themes/tokens.hpp"

namespace noverra {

namespace {

struct Scored {
    size_t index;  // position in the caller's list
    double score;
    std::vector<std::string> shared;
};

// Best first; equal scores keep list order. Copies only the ideas kept.
std::vector<RelatedIdea> best_of(std::vector<Scored> scored, const std::vector<Memory>& ideas, size_t limit) {
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    if (scored.size() > limit) scored.resize(limit);
    std::vector<RelatedIdea> out;
    out.reserve(scored.size());
    for (auto& s : scored) out.push_back(RelatedIdea{ideas[s.index], s.score, std::move(s.shared)});
    return out;
}

// The words of the first three (word, value) pairs by value descending, then by word bytes.
std::vector<std::string> top_words(std::vector<std::pair<uint32_t, double>>& pairs, const words::Vocabulary& vocab) {
    std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return vocab.text(a.first) < vocab.text(b.first);
    });
    std::vector<std::string> out;
    for (size_t i = 0; i < pairs.size() && i < 3; ++i) out.push_back(vocab.text(pairs[i].first));
    return out;
}

}  // namespace

std::vector<RelatedIdea> rank_search(const std::vector<Memory>& ideas, const std::vector<Memory>& matches) {
    // One word set per distinct id; a repeated id takes the set of its last entry.
    std::unordered_map<std::string_view, size_t> last;
    for (size_t i = 0; i < ideas.size(); ++i) last[ideas[i].id] = i;
    std::unordered_map<std::string_view, size_t> slot;  // id -> index into ws.sets
    std::vector<uint32_t> which;
    which.reserve(ideas.size());
    for (size_t i = 0; i < ideas.size(); ++i) {
        if (last[ideas[i].id] != i) continue;
        slot.emplace(ideas[i].id, which.size());
        which.push_back(static_cast<uint32_t>(i));
    }
    words::WeightedSets ws;
    words::build_weighted_sets(ws, ideas, which, words::ranking_threads());

    // The query vector: the words of the first 8 matches, later matches counting less.
    const size_t vocab_size = ws.vocab.size();
    std::vector<double> q(vocab_size, 0.0);
    std::vector<char> in_q(vocab_size, 0);
    for (size_t r = 0; r < matches.size() && r < MAX_SEARCH_RELATED; ++r) {
        auto it = slot.find(matches[r].id);
        if (it == slot.end()) continue;
        double f = 1.0 / (1.0 + static_cast<double>(r) * 0.3);
        for (const uint32_t* t = ws.sets.begin(it->second); t != ws.sets.end(it->second); ++t) {
            q[*t] += ws.weight[*t] * f;
            in_q[*t] = 1;
        }
    }
    double q_sum = 0;
    for (size_t t = 0; t < vocab_size; ++t)
        if (in_q[t]) q_sum += q[t] * q[t];
    const double q_len = std::sqrt(q_sum);

    std::unordered_set<std::string_view> excluded;
    for (const auto& m : matches) excluded.insert(m.id);

    std::vector<Scored> scored;
    for (size_t i = 0; i < ideas.size(); ++i) {
        if (excluded.count(ideas[i].id)) continue;
        size_t s = slot.at(ideas[i].id);
        double a = ws.norm[s];
        if (a == 0 || q_len == 0) continue;
        double sum = 0;
        bool any = false;
        for (const uint32_t* t = ws.sets.begin(s); t != ws.sets.end(s); ++t) {
            if (!in_q[*t]) continue;
            sum += ws.weight[*t] * q[*t];
            any = true;
        }
        if (!any) continue;
        double score = sum / (a * q_len);
        if (score < MIN_RELATED_SCORE) continue;
        std::vector<std::pair<uint32_t, double>> pairs;
        for (const uint32_t* t = ws.sets.begin(s); t != ws.sets.end(s); ++t)
            if (in_q[*t]) pairs.emplace_back(*t, ws.weight[*t] * q[*t]);
        scored.push_back({i, score, top_words(pairs, ws.vocab)});
    }
    return best_of(std::move(scored), ideas, MAX_SEARCH_RELATED);
}

std::vector<RelatedIdea> related_ideas_of(const std::vector<Memory>& ideas, size_t k) {
    if (k >= ideas.size()) return {};
    std::vector<uint32_t> all(ideas.size());
    std::iota(all.begin(), all.end(), 0u);
    words::WeightedSets ws;
    words::build_weighted_sets(ws, ideas, all, words::ranking_threads());

    const double a_k = ws.norm[k];
    if (a_k == 0) return {};
    std::vector<char> in_target(ws.vocab.size(), 0);
    for (const uint32_t* t = ws.sets.begin(k); t != ws.sets.end(k); ++t) in_target[*t] = 1;

    std::vector<Scored> scored;
    for (size_t i = 0; i < ideas.size(); ++i) {
        if (i == k) continue;
        double a_i = ws.norm[i];
        if (a_i == 0) continue;
        double sum = 0;
        for (const uint32_t* t = ws.sets.begin(i); t != ws.sets.end(i); ++t)
            if (in_target[*t]) sum += ws.weight[*t] * ws.weight[*t];
        double score = sum / (a_k * a_i);
        if (score < MIN_RELATED_SCORE) continue;
        std::vector<std::pair<uint32_t, double>> pairs;
        for (const uint32_t* t = ws.sets.begin(i); t != ws.sets.end(i); ++t)
            if (in_target[*t]) pairs.emplace_back(*t, ws.weight[*t]);
        scored.push_back({i, score, top_words(pairs, ws.vocab)});
    }
    return best_of(std::move(scored), ideas, MAX_RELATED);
}

}  // namespace noverra
