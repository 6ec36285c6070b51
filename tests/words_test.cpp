#include <gtest/gtest.h>

#include <cmath>

#include "noverra/themes.hpp"

namespace noverra::test {
namespace {

WordSet set_of(std::initializer_list<const char*> words) {
    WordSet s;
    for (const char* w : words) s.emplace(w);
    return s;
}

TEST(WordSet, Cases) {
    struct Case {
        const char* text;
        WordSet want;
    };
    const Case cases[] = {
        {"", {}},
        {" ,;--__ \n\t!? ", {}},
        {"Don't use the API in 2024, x2 is fine: caching!", set_of({"api", "fine", "caching"})},
        {"foo_bar e-mail", set_of({"foo", "bar", "mail"})},
        {"Na\u00efve, NA\u00cfVE and na\u00efve", set_of({"na\u00efve"})},
        // A combining mark separates: "nai" stays, "ve" is too short.
        {"nai\u0308ve", set_of({"nai"})},
        // Three Arabic-Indic digits are not ASCII digits; 007 is; 0x7f is not digits only.
        {"\u0663\u0664\u0665 007 0x7f", set_of({"\u0663\u0664\u0665", "0x7f"})},
        {"Why how WHY", {}},
        // Stop words are matched after lower-casing, the accented ones precomposed.
        {"M\u00e1s S\u00f3lo Despu\u00e9s A\u00f1os Years WORDS Usuario", {}},
        {"Deploy deploy DEPLOY deployment", set_of({"deploy", "deployment"})},
        // Roman numeral (Nl) and superscript two (No) belong to words.
        {"ab\u2162 x\u00b2y", set_of({"ab\u2172", "x\u00b2y"})},
        // Invalid UTF-8 separates like a symbol.
        {"abc\xff" "def", set_of({"abc", "def"})},
    };
    for (const auto& c : cases) EXPECT_EQ(word_set(c.text), c.want) << c.text;
}

TEST(WordSet, FinalSigmaPerPiece) {
    // Each piece is lower-cased on its own: the sigma that ends a piece is final
    // even where the whole text would continue the word across an apostrophe.
    EXPECT_EQ(word_set("\u039f\u0394\u039f\u03a3"), set_of({"\u03bf\u03b4\u03bf\u03c2"}));
    EXPECT_EQ(word_set("\u03a4\u0395\u039b\u039f\u03a3'\u0391\u039b\u03a6\u0391"),
              set_of({"\u03c4\u03b5\u03bb\u03bf\u03c2", "\u03b1\u03bb\u03c6\u03b1"}));
    EXPECT_EQ(word_set("\u03a3\u039f\u03a3"), set_of({"\u03c3\u03bf\u03c2"}));
}

TEST(WordSet, LengthCountsCharactersAfterLowering) {
    // U+0130 lower-cases to two characters, so a two-letter piece becomes a word.
    EXPECT_EQ(word_set("\u0130x"), set_of({"i\u0307x"}));
    // Two multi-byte characters stay too short.
    EXPECT_EQ(word_set("\u00e9\u00e9"), WordSet{});
}

TEST(StopWords, ExactLowerCaseComparison) {
    EXPECT_TRUE(is_stop_word("the"));
    EXPECT_TRUE(is_stop_word("m\u00e1s"));
    EXPECT_TRUE(is_stop_word("a\u00f1os"));
    EXPECT_TRUE(is_stop_word("why"));
    EXPECT_FALSE(is_stop_word("The"));
    EXPECT_FALSE(is_stop_word("deploy"));
    EXPECT_FALSE(is_stop_word(""));
    // A decomposed accent is another text.
    EXPECT_FALSE(is_stop_word("ma\u0301s"));
}

TEST(IdeaWords, JoinsFieldsWithBlanks) {
    Memory m;
    m.name = "Cache";
    m.description = "Layer";
    m.body = "redis";
    EXPECT_EQ(idea_words(m), set_of({"cache", "layer", "redis"}));
    m.topic = "billing";
    EXPECT_EQ(idea_words(m), set_of({"cache", "layer", "redis", "billing"}));
}

TEST(WordWeights, Rarity) {
    EXPECT_TRUE(word_weights({}).empty());

    auto single = word_weights({set_of({"alpha", "beta"})});
    ASSERT_EQ(single.size(), 2u);
    EXPECT_DOUBLE_EQ(single["alpha"], 0.05);
    EXPECT_DOUBLE_EQ(single["beta"], 0.05);

    auto w = word_weights({set_of({"one", "two", "all"}), set_of({"two", "all"}), set_of({"all", "three"}),
                           set_of({"all", "three", "four"})});
    EXPECT_EQ(w.size(), 5u);
    EXPECT_NEAR(w["one"], std::log(4.0), 1e-12);
    EXPECT_NEAR(w["one"], 1.386, 1e-3);
    EXPECT_NEAR(w["two"], std::log(2.0), 1e-12);
    EXPECT_DOUBLE_EQ(w["all"], 0.05);
    EXPECT_NEAR(w["four"], std::log(4.0), 1e-12);
    EXPECT_FALSE(w.count("five"));
}

TEST(WeightNorm, Cases) {
    WordWeights w{{"heavy", 3.0}};
    EXPECT_DOUBLE_EQ(weight_norm(w, set_of({"heavy", "plain"})), std::sqrt(10.0));
    EXPECT_DOUBLE_EQ(weight_norm(w, {}), 0.0);
    EXPECT_DOUBLE_EQ(weight_norm({}, set_of({"a1x", "b2x", "c3x"})), std::sqrt(3.0));
}

}  // namespace
}  // namespace noverra::test
