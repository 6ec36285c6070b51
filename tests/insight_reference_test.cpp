// The fast paths of the word sets, related ideas and ranked search against a
// plain computation written from the rules, on generated text.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <unordered_map>

#include "noverra/text.hpp"
#include "noverra/themes.hpp"
#include "support/numbered.hpp"

namespace noverra::test {
namespace {

// Letters count by their Unicode property and digits by type, so letter numbers and other numbers
// such as superscripts also belong to a word. A combining accent has neither and ends the word.
bool plain_alnum(char32_t c) {
    auto u = static_cast<UChar32>(c);
    int8_t t = u_charType(u);
    return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER ||
           t == U_OTHER_NUMBER;
}

// One code point at a time, each piece lowered on its own.
WordSet plain_word_set(std::string_view text) {
    WordSet out;
    std::string piece;
    // Ends the current word and keeps it unless a filter drops it. Lowering comes first because
    // the length and stop word tests work on the lowered form, and full lowering can change the
    // number of characters. "ab" is too short and "2024" is all ASCII digits, so both are dropped.
    auto flush = [&] {
        if (piece.empty()) return;
        std::string w = to_lower_full(piece);
        piece.clear();
        if (count_chars(w) < 3) return;
        if (std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
        if (is_stop_word(w)) return;
        out.insert(w);
    };
    size_t i = 0;
    while (i < text.size()) {
        // next_code_point moves i past what it read, so the bytes from at up to i are exactly one
        // code point. The loop relies on i moving forward on invalid bytes too.
        size_t at = i;
        char32_t c = next_code_point(text, i);
        if (plain_alnum(c))
            piece.append(text.substr(at, i - at));
        else
            flush();
    }
    // A text that ends inside a word has no separator to close it, so the last piece is added
    // here.
    flush();
    return out;
}

// Text with runs of every length around the 8-byte groups, mixed case, digits,
// separators of every kind, accented and Greek letters, combining marks and
// invalid bytes, often ending right at a run.
std::string generated_text(std::mt19937& rng) {
    static const char* const pieces[] = {"a",  "Z",  "q",  "7",  "0",  " ",  ",",  ".",  "\n", "_",  "-",
                                         "'",  "\xC3\xA9", "\xC3\x89", "\xCE\xA3", "\xCF\x83", "\xCC\x81",
                                         "\xE2\x80\x83", "\xFF", "\xD9\xA3", "Kafka", "REDIS", "the", "why"};
    std::string s;
    // Between 0 and 59 parts are joined, so the empty text is covered as well.
    size_t n = rng() % 60;
    for (size_t k = 0; k < n; ++k) {
        // A quarter of the parts are single ASCII characters. The next test draws again, so a
        // third of the remaining three quarters, another quarter, are long runs, and the last half
        // comes from the table.
        if (rng() % 4 == 0) {
            // Any ASCII character but NUL, the neighbours of the letter and digit ranges included.
            s += static_cast<char>(1 + rng() % 127);
        } else if (rng() % 3 == 0) {
            // A long ASCII run of letters and digits.
            size_t len = 1 + rng() % 40;
            for (size_t c = 0; c < len; ++c) {
                // The range 0 to 61 is split into 26 small letters, 26 capitals and 10 digits: 27
                // gives 'B' and 52 gives '0'.
                unsigned r = rng() % 62;
                s += static_cast<char>(r < 26 ? 'a' + r : r < 52 ? 'A' + (r - 26) : '0' + (r - 52));
            }
        } else {
            s += pieces[rng() % std::size(pieces)];
        }
    }
    return s;
}

TEST(InsightReference, WordSetsOnGeneratedText) {
    // The seed is fixed and the standard defines the generator's sequence, so a failing text comes
    // up again on the next run.
    std::mt19937 rng(11);
    for (int k = 0; k < 4000; ++k) {
        std::string text = generated_text(rng);
        ASSERT_EQ(word_set(text), plain_word_set(text)) << text;
    }
}

// The vocabulary is small so that ideas share words often, and it includes words the filters drop.
// An idea made only of those has an empty word set, which exercises the zero norm branches below.
Memory generated_idea(std::mt19937& rng, size_t i) {
    static const char* const vocab[] = {"cache",  "deploy",  "Docker", "kafka",  "redis",    "schema", "index",
                                        "query",  "token",   "retry",  "timeout", "worker",  "queue",  "bundle",
                                        "migration", "handler", "session", "caf\xC3\xA9", "\xCE\xA3\xCE\x9F\xCE\xA3",
                                        "verylongidentifiername", "the", "when", "2024", "ab"};
    auto text = [&](size_t words) {
        std::string s;
        for (size_t w = 0; w < words; ++w) {
            // Three joins in four are a space, the rest a full stop and a space.
            if (!s.empty()) s += rng() % 4 ? " " : ". ";
            s += vocab[rng() % std::size(vocab)];
        }
        return s;
    };
    Memory m;
    m.id = numbered("m", i);
    m.name = text(1 + rng() % 4);
    m.description = text(rng() % 6);
    m.body = text(rng() % 12);
    if (rng() % 5 == 0) m.topic = "Ops";
    return m;
}

// The index points into the ideas vector passed to the function that built it, so a result means
// nothing without that same vector.
struct PlainScored {
    size_t index;
    double score;
    std::vector<std::string> shared;
};

// A word missing from the table weighs 1.
double weight_of(const WordWeights& w, const std::string& t) {
    auto it = w.find(t);
    return it == w.end() ? 1.0 : it->second;
}

// Sorts by falling weight, then by the alphabet, so that equal weights don't depend on the order
// of a set. With kafka 3, redis 2, cache 2 and index 1 the answer is kafka, cache, redis.
std::vector<std::string> first_three(std::vector<std::pair<std::string, double>> pairs) {
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    std::vector<std::string> out;
    for (size_t i = 0; i < pairs.size() && i < 3; ++i) out.push_back(pairs[i].first);
    return out;
}

// The callers add results in index order and the sort is stable, so ideas of equal score stay in
// that order, also where the limit cuts them off.
std::vector<PlainScored> best(std::vector<PlainScored> all, size_t limit) {
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    if (all.size() > limit) all.resize(limit);
    return all;
}

// Scores each other idea by the squared weights of the words it shares with idea k, divided by the
// product of both norms. Two shared words of weight 1 and norms of 2 and 2 give 2 / 4 = 0.5.
std::vector<PlainScored> plain_related(const std::vector<Memory>& ideas, size_t k) {
    std::vector<WordSet> sets;
    for (const auto& m : ideas) sets.push_back(idea_words(m));
    WordWeights weights = word_weights(sets);
    double a_k = weight_norm(weights, sets[k]);
    std::vector<PlainScored> out;
    for (size_t i = 0; i < ideas.size(); ++i) {
        if (i == k) continue;
        double a_i = weight_norm(weights, sets[i]);
        // An idea without weighted words has norm 0 and must be left out before the division.
        if (a_k == 0 || a_i == 0) continue;
        std::vector<std::pair<std::string, double>> shared;
        double sum = 0;
        for (const auto& t : sets[i])
            if (sets[k].count(t)) {
                double w = weight_of(weights, t);
                sum += w * w;
                shared.emplace_back(t, w);
            }
        double score = sum / (a_k * a_i);
        if (score < 0.1) continue;
        out.push_back({i, score, first_three(shared)});
    }
    return best(out, 6);
}

// Adds up the words of the first eight matches into one weighted query and scores the remaining
// ideas against it by the cosine of the two vectors.
std::vector<PlainScored> plain_search(const std::vector<Memory>& ideas, const std::vector<Memory>& matches) {
    std::vector<WordSet> sets;
    for (const auto& m : ideas) sets.push_back(idea_words(m));
    WordWeights weights = word_weights(sets);
    std::unordered_map<std::string, size_t> at;
    for (size_t i = 0; i < ideas.size(); ++i) at[ideas[i].id] = i;
    std::unordered_map<std::string, double> q;
    for (size_t r = 0; r < matches.size() && r < 8; ++r) {
        auto it = at.find(matches[r].id);
        // A match that is not among the ideas adds nothing but still uses up its rank, so those
        // after it don't move up.
        if (it == at.end()) continue;
        // The factor falls from 1 at rank 0 to 0.625 at rank 2 and about 0.32 at rank 7. A word of
        // weight 2 found at ranks 0 and 2 gets 2 + 1.25 = 3.25 in the query.
        double f = 1.0 / (1.0 + static_cast<double>(r) * 0.3);
        for (const auto& t : sets[it->second]) q[t] += weight_of(weights, t) * f;
    }
    double q_sum = 0;
    for (const auto& [t, v] : q) q_sum += v * v;
    double q_len = std::sqrt(q_sum);
    std::set<std::string> excluded;
    // This covers all matches, not just the first eight: later ones don't shape the query but must
    // not be offered as further results either.
    for (const auto& m : matches) excluded.insert(m.id);
    std::vector<PlainScored> out;
    for (size_t i = 0; i < ideas.size(); ++i) {
        if (excluded.count(ideas[i].id)) continue;
        double a = weight_norm(weights, sets[i]);
        if (a == 0 || q_len == 0) continue;
        std::vector<std::pair<std::string, double>> pairs;
        double sum = 0;
        for (const auto& t : sets[i]) {
            auto it = q.find(t);
            if (it == q.end()) continue;
            // Here the shared words are ranked by what they add to the score, their weight times
            // the query's value, and not by weight alone as in plain_related.
            double product = weight_of(weights, t) * it->second;
            sum += product;
            pairs.emplace_back(t, product);
        }
        if (pairs.empty()) continue;
        double score = sum / (a * q_len);
        if (score < 0.1) continue;
        out.push_back({i, score, first_three(pairs)});
    }
    return best(out, 8);
}

// Sums may be formed in another order, so scores agree to the last bits only;
// a tie broken by such a bit may swap two neighbours of equal score.
void expect_same(const std::vector<RelatedIdea>& got, const std::vector<PlainScored>& want,
                 const std::vector<Memory>& ideas, const std::string& label) {
    // The sizes must agree before the loop indexes both lists by the same rank. A failure here
    // leaves only this helper, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << label;
    for (size_t r = 0; r < got.size(); ++r) {
        EXPECT_NEAR(got[r].score, want[r].score, 1e-9) << label << " rank " << r;
        if (got[r].memory.id != ideas[want[r].index].id) {
            // A different idea at this rank is accepted only if a neighbour in the expected list
            // scores within 1e-9. Its shared words are then not compared, since they belong to
            // another idea.
            bool tie = (r + 1 < want.size() && std::abs(want[r + 1].score - want[r].score) < 1e-9) ||
                       (r > 0 && std::abs(want[r - 1].score - want[r].score) < 1e-9);
            EXPECT_TRUE(tie) << label << " rank " << r << ": " << got[r].memory.id << " vs " << ideas[want[r].index].id;
            continue;
        }
        EXPECT_EQ(got[r].shared, want[r].shared) << label << " rank " << r;
    }
}

TEST(InsightReference, RelatedAndSearchOnGeneratedIdeas) {
    std::mt19937 rng(5);
    std::vector<Memory> ideas;
    for (size_t i = 0; i < 400; ++i) ideas.push_back(generated_idea(rng, i));
    size_t found = 0;
    for (size_t k = 0; k < ideas.size(); k += 37) {
        auto got = related_ideas_of(ideas, k);
        found += got.size();
        expect_same(got, plain_related(ideas, k), ideas, "related " + std::to_string(k));
    }
    for (size_t start = 0; start + 12 < ideas.size(); start += 53) {
        // Each window holds twelve matches, more than the eight that form the query, so the cut
        // and the exclusion of the last four are both exercised.
        std::vector<Memory> matches(ideas.begin() + static_cast<ptrdiff_t>(start),
                                    ideas.begin() + static_cast<ptrdiff_t>(start + 12));
        auto got = rank_search(ideas, matches);
        found += got.size();
        expect_same(got, plain_search(ideas, matches), ideas, "search " + std::to_string(start));
    }
    // Two empty lists would agree at every step, so this makes sure the comparisons had real
    // results to work on.
    EXPECT_GT(found, 50u);
}

}  // namespace
}  // namespace noverra::test
