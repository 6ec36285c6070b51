// Tokens and interned words shared by the themes, the ranking and the
// consolidation suggestions. Private to core/src.
//
// Every caller reads up to 5,000 ideas per call, so the text is cut in one pass
// with an ASCII fast path, each lowered token is looked up once in a vocabulary,
// and an idea's word set becomes a sorted vector of small integer ids.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "noverra/db.hpp"

namespace noverra::words {

// True for a code point with the Alphabetic property or of category Nd, Nl or No.
bool is_alnum(char32_t c);
bool is_upper(char32_t c);

struct Token {
    std::string_view raw;      // the run as written
    std::string_view lowered;  // full Unicode lower-casing of the run on its own
    bool ascii = false;        // the run holds only ASCII
    // The separators before the run hold a line feed, "!", ".", ":" or "?".
    bool after_stop = false;
};

// Calls sink(const Token&) for each maximal run of alphanumeric characters.
// `buf` is scratch space reused between calls.
template <class Sink>
void for_each_token(std::string_view text, std::string& buf, Sink&& sink);

// ---------------------------------------------------------------------------

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Facts about one lower-cased token, worked out once when it is first seen.
struct WordInfo {
    std::string text;
    uint32_t chars = 0;         // Unicode scalar values
    bool digits_only = false;   // only the ASCII digits 0-9
    bool stop = false;          // in the stop-word list of the word sets
    bool suggestion_stop = false;
    // A word of the word sets: at least 3 characters, not digits only, not a stop word.
    bool set_word() const { return chars >= 3 && !digits_only && !stop; }
};

struct Vocabulary {
    std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids;
    std::vector<WordInfo> info;

    uint32_t intern(std::string_view lowered);
    // The id of a word when it was seen, else -1.
    int64_t find(std::string_view word) const;
    const std::string& text(uint32_t id) const { return info[id].text; }
};

using IdSet = std::vector<uint32_t>;  // sorted, distinct

// Sorts and removes duplicates in place.
void normalize(IdSet& s);
// Number of ids present in both sorted sets.
size_t count_shared(const IdSet& a, const IdSet& b);
bool contains(const IdSet& s, uint32_t id);

// The word set of an idea (name, description, body and topic) as interned ids.
IdSet idea_word_ids(Vocabulary& vocab, const Memory& m, std::string& buf);

// Word sets of a list of ideas with the rarity weight of each interned word.
struct WeightedSets {
    Vocabulary vocab;
    std::vector<IdSet> sets;
    std::vector<double> weight;  // by word id; words of no set keep 1.0
    std::vector<double> norm;    // by set
};
// Weights over the given sets (N = sets.size(), or 1 when empty).
void compute_weights(WeightedSets& ws);
double norm_of(const std::vector<double>& weight, const IdSet& s);

// ---------------------------------------------------------------------------
// Template body

namespace detail {
extern const bool ASCII_ALNUM[128];
char32_t decode_at(std::string_view s, size_t& i);
void lower_into(std::string_view raw, bool ascii, std::string& buf);
}  // namespace detail

template <class Sink>
void for_each_token(std::string_view text, std::string& buf, Sink&& sink) {
    const size_t n = text.size();
    size_t i = 0;
    bool after_stop = false;
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (!detail::ASCII_ALNUM[c]) {
                if (c == '\n' || c == '!' || c == '.' || c == ':' || c == '?') after_stop = true;
                ++i;
                continue;
            }
        } else {
            size_t j = i;
            char32_t cp = detail::decode_at(text, j);
            if (!is_alnum(cp)) {
                i = j;
                continue;
            }
        }
        size_t start = i;
        bool ascii = true;
        while (i < n) {
            unsigned char d = static_cast<unsigned char>(text[i]);
            if (d < 0x80) {
                if (!detail::ASCII_ALNUM[d]) break;
                ++i;
            } else {
                size_t j = i;
                if (!is_alnum(detail::decode_at(text, j))) break;
                ascii = false;
                i = j;
            }
        }
        Token t;
        t.raw = text.substr(start, i - start);
        t.ascii = ascii;
        t.after_stop = after_stop;
        detail::lower_into(t.raw, ascii, buf);
        t.lowered = buf;
        sink(t);
        after_stop = false;
    }
}

}  // namespace noverra::words
