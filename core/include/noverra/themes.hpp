// Insight over the ideas: the words an idea is made of, the themes that group
// ideas, and the ranking of related ideas and of search results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "noverra/db.hpp"
#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// Word sets, stop words and rarity weights

// Distinct lower-cased words. Its iteration order means nothing: every order
// that reaches a result is fixed by an explicit sort.
using WordSet = std::unordered_set<std::string>;
// Rarity weight by word; a word without an entry weighs 1.0.
using WordWeights = std::unordered_map<std::string, double>;

// The words of a text: runs of letters and numbers, each lower-cased on its
// own, of at least 3 characters, not only ASCII digits, not a stop word.
WordSet word_set(std::string_view text);
// Whether an already lower-cased word is one of the fixed stop words.
bool is_stop_word(std::string_view word);
// word_set of the idea's name, description, body and topic joined by blanks.
WordSet idea_words(const Memory& m);
// max(ln(N / df), 0.05) for every word of the sets (N = number of sets, at least 1).
WordWeights word_weights(const std::vector<WordSet>& sets);
// Square root of the sum of the squared weights of the set's words.
double weight_norm(const WordWeights& weights, const WordSet& set);

// ---------------------------------------------------------------------------
// Themes

struct Theme {
    std::string name;
    bool topic = false;
    std::vector<std::string> ids;  // in the order of the ideas given
};

inline constexpr size_t MAX_THEMES = 40;

// Word -> (the word as written, capitalised, in mid-sentence -> how often).
using WrittenForms = std::unordered_map<std::string, std::unordered_map<std::string, int64_t>>;

// The most frequent capitalised spelling of the word (ties: smallest bytes),
// else the word itself.
std::string display_form(const WrittenForms& forms, const std::string& word);

// Project topics and recurring capitalised names (alone or as two-word
// phrases), at most 40, the largest first. Reads the topics table unless
// `ideas` is empty.
Result<std::vector<Theme>> build_themes(Database& db, const std::vector<Memory>& ideas);

// ---------------------------------------------------------------------------
// Ranked search and related ideas

struct RelatedIdea {
    Memory memory;
    double score = 0;
    std::vector<std::string> shared;  // at most 3, most significant first
};

inline constexpr double MIN_RELATED_SCORE = 0.1;
inline constexpr size_t MAX_SEARCH_RELATED = 8;
inline constexpr size_t MAX_RELATED = 6;

// Ideas of `ideas` close in wording to the best full-text `matches` (best
// first), the matches themselves left out; at most 8, best first.
std::vector<RelatedIdea> rank_search(const std::vector<Memory>& ideas, const std::vector<Memory>& matches);

// A result of the ranking by its place in the caller's list.
struct RankedPlace {
    size_t place = 0;
    double score = 0;
    std::vector<std::string> shared;
};
inline constexpr size_t NOT_LISTED = SIZE_MAX;

// rank_search over the texts of distinct ideas (no id twice), for a caller that
// has not read the full records: `matches` holds, best first, the place in
// `ideas` of each full-text match, or NOT_LISTED for a match not among them.
std::vector<RankedPlace> rank_search_texts(const std::vector<IdeaText>& ideas, const std::vector<size_t>& matches);

namespace words {
struct WeightedSets;
}

// The word sets and weights of a list of distinct ideas, cut before the
// full-text matches are known: cutting is most of the ranking's work, and a
// search can do it while the full-text query runs.
class SearchWords {
public:
    SearchWords();
    SearchWords(SearchWords&&) noexcept;
    SearchWords& operator=(SearchWords&&) noexcept;
    ~SearchWords();

private:
    friend SearchWords cut_search_words(const std::vector<IdeaText>& ideas);
    friend class SearchWordsPart;
    friend std::vector<RankedPlace> rank_search_words(const SearchWords& words, const std::vector<size_t>& matches);
    std::unique_ptr<words::WeightedSets> sets_;
};
SearchWords cut_search_words(const std::vector<IdeaText>& ideas);

// The words of one part of a list read in parts (listed_idea_parts), cut on
// its own: the parts can be cut on several threads while the rest of the list
// is still read, and joined once the list is known.
class SearchWordsPart {
public:
    explicit SearchWordsPart(const std::vector<IdeaText>& ideas);
    SearchWordsPart(SearchWordsPart&&) noexcept;
    SearchWordsPart& operator=(SearchWordsPart&&) noexcept;
    ~SearchWordsPart();

    // cut_search_words of the list whose idea at place k is idea listing[k].at
    // of parts[listing[k].part]; its ranking is that of the whole list cut at once.
    static SearchWords join(const std::vector<SearchWordsPart>& parts, const std::vector<PartPlace>& listing);

private:
    std::unique_ptr<words::WeightedSets> sets_;
};
// rank_search_texts(ideas, matches) for the ideas `words` was cut from.
std::vector<RankedPlace> rank_search_words(const SearchWords& words, const std::vector<size_t>& matches);
// Ideas of `ideas` close in wording to ideas[k]; at most 6, best first. A
// position outside the list has no relatives.
std::vector<RelatedIdea> related_ideas_of(const std::vector<Memory>& ideas, size_t k);
// related_ideas_of over the ideas' texts, for a caller that has not read the
// full records.
std::vector<RankedPlace> related_places_of(const std::vector<IdeaText>& ideas, size_t k);

}  // namespace noverra
