/*
 * Scores ideas by the weighted words they share with a target and returns the best ones, each with
 * up to three of the shared words. For a search the target is a vector summed from the word sets
 * of the leading matches; for a single idea it is that idea's own set. Both ways end in keep_best
 * and then with_shared_words, and results refer to ideas by their place in the caller's list until
 * the Memory versions copy the ideas in. Cutting text into words can be done ahead:
 * cut_search_words, or SearchWordsPart followed by join, gives a SearchWords that
 * rank_search_words can rank against different matches without reading the text again.
 */
#include <algorithm>
#include <cmath>
#include <numeric>

#include "noverra/themes.hpp"
#include "themes/tokens.hpp"

namespace noverra {

namespace {

constexpr uint32_t NO_SET = UINT32_MAX;

struct Scored {
    size_t index;  // place in the caller's list
    double score;
};

// The best `limit`, best first; equal scores keep list order, as a stable sort
// of the list by score would leave them. `scored` comes in list order.
void keep_best(std::vector<Scored>& scored, size_t limit) {
    // partial_sort is not stable, so the index decides ties. No two entries compare equal, and the
    // result is the same on every run.
    auto better = [](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.index < b.index;
    };
    const size_t kept = std::min(scored.size(), limit);
    std::partial_sort(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(kept), scored.end(), better);
    scored.resize(kept);
}

// The words of the first three (word, value) pairs by value descending, then by word bytes.
std::vector<std::string> top_words(std::vector<std::pair<uint32_t, double>>& pairs, const words::Vocabulary& vocab) {
    // Ties go by the word's text, not its id, so the chosen words do not depend on the order in
    // which ids were handed out.
    std::sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return vocab.text(a.first) < vocab.text(b.first);
    });
    std::vector<std::string> out;
    for (size_t i = 0; i < pairs.size() && i < 3; ++i) out.push_back(vocab.text(pairs[i].first));
    return out;
}

// The kept results with their shared words: the words of each one's set
// (set_of(place)) that `marked` holds, ranked by value(word).
template <class SetOf, class Value>
std::vector<RankedPlace> with_shared_words(const std::vector<Scored>& kept, const words::WeightedSets& ws,
                                           SetOf set_of, const std::vector<char>& marked, Value value) {
    std::vector<RankedPlace> out;
    out.reserve(kept.size());
    std::vector<std::pair<uint32_t, double>> pairs;
    for (const Scored& r : kept) {
        const size_t s = set_of(r.index);
        pairs.clear();
        for (const uint32_t* t = ws.sets.begin(s); t != ws.sets.end(s); ++t)
            if (marked[*t]) pairs.emplace_back(*t, value(*t));
        out.push_back({r.index, r.score, top_words(pairs, ws.vocab)});
    }
    return out;
}

// The search ranking over word sets: `ws` holds one set per distinct text,
// set_of[p] is the set of list place p, excluded[p] whether place p is a match,
// and match_sets the set of each match, best first (NO_SET for none). Only the
// results kept get their shared words.
std::vector<RankedPlace> rank_sets(const words::WeightedSets& ws, const std::vector<uint32_t>& set_of,
                                   const std::vector<char>& excluded, const std::vector<uint32_t>& match_sets) {
    // The query vector: the words of the first 8 matches, later matches counting less.
    const size_t vocab_size = ws.vocab.size();
    std::vector<double> q(vocab_size, 0.0);
    std::vector<char> in_q(vocab_size, 0);
    for (size_t r = 0; r < match_sets.size() && r < MAX_SEARCH_RELATED; ++r) {
        const uint32_t s = match_sets[r];
        if (s == NO_SET) continue;
        // The first match counts 1, the second 1/1.3 = 0.77, the third 1/1.6 = 0.63. A match
        // without a set still uses up its rank, so those after it are not moved up.
        double f = 1.0 / (1.0 + static_cast<double>(r) * 0.3);
        for (const uint32_t* t = ws.sets.begin(s); t != ws.sets.end(s); ++t) {
            // Contributions add up over the matches: a word of weight 2 in the first two matches
            // gets 2 + 2/1.3 = 3.54.
            q[*t] += ws.weight[*t] * f;
            in_q[*t] = 1;
        }
    }
    double q_sum = 0;
    for (size_t t = 0; t < vocab_size; ++t)
        if (in_q[t]) q_sum += q[t] * q[t];
    const double q_len = std::sqrt(q_sum);
    // No match brought a weighted word, so nothing can be scored; this also keeps q_len from being
    // a zero divisor below.
    if (q_len == 0) return {};

    std::vector<Scored> scored;
    for (size_t i = 0; i < set_of.size(); ++i) {
        if (excluded[i]) continue;
        const uint32_t s = set_of[i];
        double a = ws.norm[s];
        // A set with norm 0 would divide by zero in the score.
        if (a == 0) continue;
        double sum = 0;
        bool any = false;
        for (const uint32_t* t = ws.sets.begin(s); t != ws.sets.end(s); ++t) {
            if (!in_q[*t]) continue;
            sum += ws.weight[*t] * q[*t];
            any = true;
        }
        // Sharing no query word rules a place out whatever the threshold is.
        if (!any) continue;
        // The form of a cosine: dividing by both lengths keeps ideas with many words from winning
        // by size alone.
        double score = sum / (a * q_len);
        if (score < MIN_RELATED_SCORE) continue;
        scored.push_back({i, score});
    }
    keep_best(scored, MAX_SEARCH_RELATED);
    // A shared word is ranked by weight * q, exactly the amount it added to the score's sum.
    return with_shared_words(
        scored, ws, [&](size_t i) { return set_of[i]; }, in_q, [&](uint32_t t) { return ws.weight[t] * q[t]; });
}

}  // namespace

std::vector<RelatedIdea> rank_search(const std::vector<Memory>& ideas, const std::vector<Memory>& matches) {
    // One word set per distinct id; a repeated id takes the set of its last entry.
    std::unordered_map<std::string_view, size_t> last;
    // The keys are views into the ids of `ideas`, so the list must stay unchanged while the maps
    // are in use.
    for (size_t i = 0; i < ideas.size(); ++i) last[ideas[i].id] = i;
    std::unordered_map<std::string_view, uint32_t> slot;  // id -> word set
    std::vector<IdeaText> sets;
    sets.reserve(last.size());
    for (size_t i = 0; i < ideas.size(); ++i) {
        // For ids a, b, a only places 1 and 2 are cut: b gets set 0, a gets set 1, and set_of
        // becomes 1, 0, 1. A repeated id thus counts once towards the word weights.
        if (last[ideas[i].id] != i) continue;
        slot.emplace(ideas[i].id, static_cast<uint32_t>(sets.size()));
        sets.push_back(idea_text(ideas[i]));
    }
    std::unordered_set<std::string_view> match_ids;
    for (const auto& m : matches) match_ids.insert(m.id);
    std::vector<uint32_t> set_of(ideas.size());
    std::vector<char> excluded(ideas.size());
    for (size_t i = 0; i < ideas.size(); ++i) {
        set_of[i] = slot.at(ideas[i].id);
        // Exclusion goes by id, so every repeated entry of a match is left out.
        excluded[i] = match_ids.count(ideas[i].id) != 0;
    }
    std::vector<uint32_t> match_sets;
    for (size_t r = 0; r < matches.size() && r < MAX_SEARCH_RELATED; ++r) {
        auto it = slot.find(matches[r].id);
        // A match missing from `ideas` adds nothing to the query but keeps its rank.
        match_sets.push_back(it == slot.end() ? NO_SET : it->second);
    }
    words::WeightedSets ws;
    words::build_weighted_sets(ws, sets, words::ranking_threads());
    std::vector<RelatedIdea> out;
    for (auto& r : rank_sets(ws, set_of, excluded, match_sets))
        out.push_back(RelatedIdea{ideas[r.place], r.score, std::move(r.shared)});
    return out;
}

std::vector<RankedPlace> rank_search_texts(const std::vector<IdeaText>& ideas, const std::vector<size_t>& matches) {
    return rank_search_words(cut_search_words(ideas), matches);
}

// The special members are defined here, where words::WeightedSets is a complete type, as
// unique_ptr needs that to delete it.
SearchWords::SearchWords() = default;
SearchWords::SearchWords(SearchWords&&) noexcept = default;
SearchWords& SearchWords::operator=(SearchWords&&) noexcept = default;
SearchWords::~SearchWords() = default;

SearchWords cut_search_words(const std::vector<IdeaText>& ideas) {
    SearchWords out;
    out.sets_ = std::make_unique<words::WeightedSets>();
    words::build_weighted_sets(*out.sets_, ideas, words::ranking_threads());
    return out;
}

SearchWordsPart::SearchWordsPart(const std::vector<IdeaText>& ideas) : sets_(std::make_unique<words::WeightedSets>()) {
    // Cuts the whole list as one run on the calling thread. No weights are computed yet, as they
    // depend on the full list that join puts together.
    words::cut_ideas(*sets_, ideas, 0, ideas.size(), words::text_bytes(ideas));
}
SearchWordsPart::SearchWordsPart(SearchWordsPart&&) noexcept = default;
SearchWordsPart& SearchWordsPart::operator=(SearchWordsPart&&) noexcept = default;
SearchWordsPart::~SearchWordsPart() = default;

SearchWords SearchWordsPart::join(const std::vector<SearchWordsPart>& parts, const std::vector<PartPlace>& listing) {
    std::vector<const words::WeightedSets*> cut;
    cut.reserve(parts.size());
    // Borrowed pointers: the parts keep ownership, and each must still hold its sets, so none may
    // have been moved from.
    for (const SearchWordsPart& p : parts) cut.push_back(p.sets_.get());
    SearchWords out;
    out.sets_ = std::make_unique<words::WeightedSets>();
    // This also computes the weights and norms over the joined list, so the result is ready for
    // rank_search_words.
    words::join_listed(*out.sets_, cut, listing);
    return out;
}

std::vector<RankedPlace> rank_search_words(const SearchWords& words, const std::vector<size_t>& matches) {
    if (!words.sets_) return {};  // cut from no list
    const words::WeightedSets& ws = *words.sets_;
    const size_t count = ws.norm.size();
    std::vector<uint32_t> set_of(count);
    // Each place has its own set here, so set_of is the identity; repeated texts are not merged as
    // in rank_search.
    std::iota(set_of.begin(), set_of.end(), 0u);
    std::vector<char> excluded(count, 0);
    for (size_t place : matches)
        if (place < count) excluded[place] = 1;
    std::vector<uint32_t> match_sets;
    // A place beyond the list becomes NO_SET, which holds its rank without adding words.
    for (size_t r = 0; r < matches.size() && r < MAX_SEARCH_RELATED; ++r)
        match_sets.push_back(matches[r] < count ? static_cast<uint32_t>(matches[r]) : NO_SET);
    return rank_sets(ws, set_of, excluded, match_sets);
}

std::vector<RankedPlace> related_places_of(const std::vector<IdeaText>& ideas, size_t k) {
    if (k >= ideas.size()) return {};
    words::WeightedSets ws;
    words::build_weighted_sets(ws, ideas, words::ranking_threads());

    const double a_k = ws.norm[k];
    if (a_k == 0) return {};
    std::vector<char> in_target(ws.vocab.size(), 0);
    for (const uint32_t* t = ws.sets.begin(k); t != ws.sets.end(k); ++t) in_target[*t] = 1;

    std::vector<Scored> scored;
    for (size_t i = 0; i < ideas.size(); ++i) {
        if (i == k) continue;
        double a_i = ws.norm[i];
        if (a_i == 0) continue;
        // Words shared with idea k add their squared weight: shared weights 2 and 1 give 5, and
        // with norms 3 and 4 the score is 5/12 = 0.42.
        double sum = 0;
        for (const uint32_t* t = ws.sets.begin(i); t != ws.sets.end(i); ++t)
            if (in_target[*t]) sum += ws.weight[*t] * ws.weight[*t];
        double score = sum / (a_k * a_i);
        if (score < MIN_RELATED_SCORE) continue;
        scored.push_back({i, score});
    }
    keep_best(scored, MAX_RELATED);
    return with_shared_words(
        scored, ws, [](size_t i) { return i; }, in_target, [&](uint32_t t) { return ws.weight[t]; });
}

std::vector<RelatedIdea> related_ideas_of(const std::vector<Memory>& ideas, size_t k) {
    if (k >= ideas.size()) return {};
    std::vector<IdeaText> texts;
    texts.reserve(ideas.size());
    for (const Memory& m : ideas) texts.push_back(idea_text(m));
    std::vector<RelatedIdea> out;
    // `texts` has the order of `ideas`, so a place in one is valid in the other.
    for (auto& r : related_places_of(texts, k)) out.push_back(RelatedIdea{ideas[r.place], r.score, std::move(r.shared)});
    return out;
}

}  // namespace noverra
