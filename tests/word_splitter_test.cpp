// The word splitter's block classifiers (the wide one of the machine and the
// portable one) against a plain cut, one code point at a time; and the word
// sets built on several threads against those of one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "noverra/text.hpp"
#include "support/numbered.hpp"
#include "themes/tokens.hpp"

namespace noverra::test {
namespace {

using words::Token;

// What a token says, in plain values.
struct Cut {
    std::string raw, lowered;
    bool after_stop = false;
    uint64_t hash = 0;
    bool operator==(const Cut&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Cut& c) {
    return os << "{" << c.raw << " -> " << c.lowered << (c.after_stop ? ", after a stop" : "") << "}";
}

uint64_t padded_hash(const std::string& lowered) {
    std::string buf = lowered;
    buf.append(16, '\0');
    return words::hash_padded(buf.data(), lowered.size());
}

// Maximal runs of letters and numbers, each lowered on its own; a run follows a
// stop when a line feed, "!", ".", ":" or "?" stands between it and the one before.
std::vector<Cut> plain_cut(std::string_view text) {
    std::vector<Cut> out;
    std::string run;
    bool stop = false;
    auto flush = [&] {
        if (run.empty()) return;
        std::string lowered = to_lower_full(run);
        out.push_back({run, lowered, stop, padded_hash(lowered)});
        run.clear();
        stop = false;
    };
    size_t i = 0;
    while (i < text.size()) {
        size_t at = i;
        char32_t c = next_code_point(text, i);
        if (words::is_alnum(c)) {
            run.append(text.substr(at, i - at));
            continue;
        }
        flush();
        if (c == '\n' || c == '!' || c == '.' || c == ':' || c == '?') stop = true;
    }
    flush();
    return out;
}

template <words::BlockMasks (*Classify)(const unsigned char*)>
std::vector<Cut> fast_cut(std::string_view text) {
    std::vector<Cut> out;
    std::string scratch, buf;
    words::split_tokens<Classify>(text, scratch, [&](const Token& t) {
        std::string lowered(t.lowered(buf));
        EXPECT_EQ(t.size, lowered.size()) << lowered;
        uint64_t head[2] = {0, 0};
        std::memcpy(head, lowered.data(), std::min<size_t>(lowered.size(), 16));
        EXPECT_EQ(t.head[0], head[0]) << lowered;
        EXPECT_EQ(t.head[1], head[1]) << lowered;
        out.push_back({std::string(t.raw), lowered, t.after_stop, t.hash});
    });
    return out;
}

void expect_all_agree(const std::string& text) {
    const std::vector<Cut> want = plain_cut(text);
    EXPECT_EQ(fast_cut<words::classify_block_portable>(text), want) << text;
    EXPECT_EQ(fast_cut<words::classify_block>(text), want) << text;
}

// A run placed so that it ends on, just before or just after the end of a
// block of 64 bytes or of the text.
std::string at_offset(size_t offset, std::string_view run) { return std::string(offset, ' ') + std::string(run); }

TEST(WordSplitter, TrickyTextsCutAlike) {
    const std::string long_word(70, 'q');
    const std::vector<std::string> texts = {
        "",
        "a",
        "   ",
        "Hello, World. Next line\nhere: yes? no! ok",
        // UTF-8 letters inside, before and after ASCII runs; marks and spaces that separate.
        "caf\xC3\xA9 na\xC3\xAFve \xC3\x89t\xC3\xA9 stra\xC3\x9F" "e x\xCC\x81y em\xE2\x80\x83space",
        "\xCE\xA3\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3. \xD9\xA3\xD9\xA4\xD9\xA5 0x7f 007",
        // Invalid bytes and a cut-off sequence at the very end.
        "ab\xFF" "cd \xC3 ef \xE2\x82",
        // Case and the characters beside the letter and digit ranges.
        "MiXeD CASE @at [br] `tick` {cb} /slash 09:30 Z9a",
        // Words alike in their first 8 or 16 bytes.
        "abcdefgh abcdefghi abcdefghij abcdefghijklmnop abcdefghijklmnopq abcdefghijklmnopqr",
        "ABCDEFGHIJKLMNOPQ abcdefghijklmnopq",
        "foo_bar e-mail don't",
        long_word + " " + long_word + "x." + long_word,
        // Runs that meet the end of the first block of 64 bytes.
        at_offset(60, "abcdefgh rest"),
        at_offset(63, "ab cd"),
        at_offset(64, "ab cd"),
        at_offset(62, "\xC3\xA9t\xC3\xA9 x"),
        at_offset(63, "\xC3\xA9t\xC3\xA9 x"),
        at_offset(55, "Kafka.\nRedis"),
        at_offset(48, "sixteen_bytes_go here"),
        at_offset(60, "abc") + "\xC3\xA9" + "def",
        at_offset(120, "tail"),
    };
    for (const auto& text : texts) expect_all_agree(text);
}

TEST(WordSplitter, GeneratedTextsCutAlike) {
    static const char* const pieces[] = {"a", "Z", "7", " ", ",", ".", "\n", "_", "!", "?", ":", "\xC3\xA9", "\xC3\x89",
                                         "\xCE\xA3", "\xCC\x81", "\xE2\x80\x83", "\xFF", "\xD9\xA3", "Kafka", "the"};
    std::mt19937 rng(29);
    for (int k = 0; k < 600; ++k) {
        std::string s;
        size_t n = rng() % 160;
        for (size_t j = 0; j < n; ++j) {
            if (rng() % 3 == 0) {
                size_t len = 1 + rng() % 20;
                for (size_t c = 0; c < len; ++c) s += static_cast<char>('a' + rng() % 26);
            } else {
                s += pieces[rng() % std::size(pieces)];
            }
        }
        expect_all_agree(s);
    }
}

Memory idea_with(size_t i, std::mt19937& rng) {
    static const char* const vocab[] = {"cache", "deploy", "Docker", "kafka", "the", "caf\xC3\xA9", "2024", "ab",
                                        "verylongidentifiername", "\xCE\xA3\xCE\x9F\xCE\xA3", "worker", "queue"};
    auto text = [&](size_t count) {
        std::string s;
        for (size_t w = 0; w < count; ++w) {
            if (!s.empty()) s += rng() % 5 ? " " : ". ";
            s += vocab[rng() % std::size(vocab)];
            // Words only some runs of ideas hold, first seen at different places.
            if (rng() % 7 == 0) s += "w" + std::to_string(rng() % (1 + i / 50));
        }
        return s;
    };
    Memory m;
    m.id = numbered("m", i);
    m.name = text(1 + rng() % 4);
    m.description = text(rng() % 8);
    m.body = text(rng() % 40);
    if (rng() % 6 == 0) m.topic = "Ops";
    return m;
}

// Runs cut on several threads and joined give the ids, sets, weights and norms of one pass.
TEST(WordSets, SameOnSeveralThreadsAsOnOne) {
    std::mt19937 rng(3);
    std::vector<Memory> ideas;
    for (size_t i = 0; i < 3000; ++i) ideas.push_back(idea_with(i, rng));
    struct Pick {
        const char* label;
        std::vector<uint32_t> which;
    };
    std::vector<Pick> picks{{"all", {}}, {"every third, backwards", {}}};
    for (uint32_t i = 0; i < ideas.size(); ++i) picks[0].which.push_back(i);
    for (uint32_t i = static_cast<uint32_t>(ideas.size()); i-- > 0;)
        if (i % 3 == 0) picks[1].which.push_back(i);

    for (const auto& pick : picks) {
        std::vector<IdeaText> texts;
        for (uint32_t at : pick.which) texts.push_back(idea_text(ideas[at]));
        words::WeightedSets one;
        words::build_weighted_sets(one, texts, 1);
        for (unsigned threads : {2u, 3u, 4u}) {
            words::WeightedSets many;
            words::build_weighted_sets(many, texts, threads);
            std::string label = std::string(pick.label) + ", threads " + std::to_string(threads);
            ASSERT_EQ(many.vocab.size(), one.vocab.size()) << label;
            for (uint32_t id = 0; id < one.vocab.size(); ++id) {
                ASSERT_EQ(many.vocab.text(id), one.vocab.text(id)) << label << " id " << id;
                ASSERT_EQ(many.vocab.flags(id), one.vocab.flags(id)) << label << " id " << id;
            }
            EXPECT_EQ(many.sets.ids, one.sets.ids) << label;
            EXPECT_EQ(many.sets.start, one.sets.start) << label;
            EXPECT_EQ(many.weight, one.weight) << label;
            EXPECT_EQ(many.norm, one.norm) << label;
            // A word seen after the join is still found under its one id.
            for (uint32_t id = 0; id < one.vocab.size(); id += 97)
                EXPECT_EQ(many.vocab.find(one.vocab.text(id)), id) << label;
        }
    }
}

// Parts of a list cut on their own, joined in a listing order of their ideas,
// give the sets, weights and norms of one pass over the ideas in that order;
// only words of the sets come over, in the order one pass gives them ids.
TEST(WordSets, PartsJoinedInListingOrderAsOnePassOverTheListing) {
    std::mt19937 rng(5);
    std::vector<Memory> ideas;
    for (size_t i = 0; i < 1200; ++i) ideas.push_back(idea_with(i, rng));
    std::vector<IdeaText> texts;
    for (const Memory& m : ideas) texts.push_back(idea_text(m));
    const auto n = static_cast<uint32_t>(texts.size());
    struct Case {
        const char* label;
        std::vector<uint32_t> part_ends;  // the parts [previous end, end) of the table
        std::vector<uint32_t> listing;    // table positions in listing order
    };
    std::vector<uint32_t> all(n), backwards(n), every_third;
    for (uint32_t i = 0; i < n; ++i) all[i] = i, backwards[i] = n - 1 - i;
    for (uint32_t i = n; i-- > 0;)
        if (i % 3 != 1) every_third.push_back(i);
    const std::vector<Case> cases = {
        {"one part, table order", {n}, all},
        {"three parts, backwards", {100, 101, n}, backwards},
        {"parts of one idea, some left out", {}, every_third},
        {"uneven parts, shuffled", {7, 500, 900, n}, {}},
    };
    for (Case c : cases) {
        if (c.part_ends.empty())
            for (uint32_t i = 1; i <= n; ++i) c.part_ends.push_back(i);
        if (c.listing.empty()) {
            c.listing = all;
            std::shuffle(c.listing.begin(), c.listing.end(), rng);
        }
        std::vector<words::WeightedSets> parts(c.part_ends.size());
        std::vector<const words::WeightedSets*> cut;
        std::vector<uint32_t> part_of(n), at_of(n);
        uint32_t first = 0;
        for (size_t p = 0; p < parts.size(); ++p) {
            std::vector<IdeaText> run(texts.begin() + first, texts.begin() + c.part_ends[p]);
            words::cut_ideas(parts[p], run, 0, run.size(), words::text_bytes(run));
            for (uint32_t i = first; i < c.part_ends[p]; ++i) part_of[i] = static_cast<uint32_t>(p), at_of[i] = i - first;
            cut.push_back(&parts[p]);
            first = c.part_ends[p];
        }
        std::vector<PartPlace> listing;
        std::vector<IdeaText> listed;
        for (uint32_t i : c.listing) {
            listing.push_back({part_of[i], at_of[i]});
            listed.push_back(texts[i]);
        }
        words::WeightedSets joined, one;
        words::join_listed(joined, cut, listing);
        words::build_weighted_sets(one, listed, 1);

        SCOPED_TRACE(c.label);
        ASSERT_EQ(joined.sets.size(), one.sets.size());
        for (size_t k = 0; k < one.sets.size(); ++k) {
            ASSERT_EQ(joined.sets.count(k), one.sets.count(k)) << "set " << k;
            for (size_t w = 0; w < one.sets.count(k); ++w) {
                const uint32_t a = joined.sets.begin(k)[w], b = one.sets.begin(k)[w];
                ASSERT_EQ(joined.vocab.text(a), one.vocab.text(b)) << "set " << k;
                ASSERT_EQ(joined.weight[a], one.weight[b]) << one.vocab.text(b);
            }
        }
        EXPECT_EQ(joined.norm, one.norm);
        std::vector<std::string> joined_words, one_words;  // the set words in id order
        for (uint32_t id = 0; id < joined.vocab.size(); ++id) joined_words.push_back(joined.vocab.text(id));
        for (uint32_t id = 0; id < one.vocab.size(); ++id)
            if (one.vocab.flags(id) & words::Vocabulary::SET_WORD) one_words.push_back(one.vocab.text(id));
        EXPECT_EQ(joined_words, one_words);
    }
}

TEST(WordSets, EmptyListAndEmptyTexts) {
    for (unsigned threads : {1u, 4u}) {
        words::WeightedSets none;
        words::build_weighted_sets(none, {}, threads);
        EXPECT_EQ(none.sets.size(), 0u);
        words::WeightedSets blank;
        words::build_weighted_sets(blank, std::vector<IdeaText>(3), threads);
        ASSERT_EQ(blank.sets.size(), 3u);
        EXPECT_EQ(blank.norm, (std::vector<double>{0, 0, 0}));
    }
}

}  // namespace
}  // namespace noverra::test
