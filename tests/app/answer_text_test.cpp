// The answer's text writer against the JSON library's own compact form: the page
// must receive the same bytes whichever writes them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "commands/answer_text.hpp"
#include "commands/records.hpp"

namespace noverra::test {
namespace {

using app::Json;

std::string library_text(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(AnswerTextTest, WritesWhatTheLibraryWritesForEachKindOfValue) {
    // The control-character case passes its length, 4, because its first byte is NUL and would end
    // a plain C string. In the eight-byte-word case the quote is at offset 7, the backslash at 15
    // and the line feed at 24: the last byte of the first two words and the first byte of the
    // fourth.
    const std::vector<std::pair<const char*, Json>> cases = {
        {"null", nullptr},
        {"booleans", Json::array({true, false})},
        {"integers at the limits", Json::array({INT64_MIN, INT64_MAX, UINT64_MAX, 0, -1})},
        {"floats", Json::array({0.1199, 1.0, -2.5e-300, 1e21, 0.30000000000000004})},
        {"empty containers", Json{{"a", Json::array()}, {"b", Json::object()}}},
        {"keys in insertion order", Json{{"zeta", 1}, {"alpha", 2}, {"mid", nullptr}}},
        {"nested", Json{{"ideas", Json::array({Json{{"id", "m1"}, {"topic", nullptr}}, Json{{"id", "m2"}}})}}},
        {"quote, backslash and the short escapes", "say \"hi\" \\ \b\f\n\r\t end"},
        {"other control characters and DEL", std::string("\x00\x01\x1f\x7f", 4)},
        {"an escape in every position of an eight-byte word", "1234567\"1234567\\12345678\n"},
        {"multi-byte UTF-8", "é 中 😀 \xe2\x80\xa8"},
        {"invalid UTF-8: lone continuation, truncated, overlong, surrogate",
         "a\x80 b\xe4\xb8 c\xc0\xaf d\xed\xa0\x80 e\xf4\x90\x80\x80 f\xff"},
        {"invalid UTF-8 in a key", Json{{"k\xc3", "v"}}},
    };
    for (const auto& [label, value] : cases) EXPECT_EQ(app::answer_text(value), library_text(value)) << label;
}

// Random strings drawn mostly from the bytes the writer treats specially, in
// random containers: any difference from the library's form is a fault.
TEST(AnswerTextTest, RandomValuesMatchTheLibrary) {
    // The fixed seed makes a run repeatable, so a failing value comes up again.
    std::mt19937 rng(20261217);
    // Strings are drawn byte by byte from these 22 bytes, so the pieces of the multi-byte
    // characters usually land apart and give invalid UTF-8, and now and then line up into a whole
    // character.
    const std::string alphabet = std::string("ab \"\\\x01\x1f\x7f\n\t", 10) + "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x80\xff\xed";
    auto random_string = [&] {
        std::string s;
        size_t len = rng() % 40;
        for (size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    // A std::function rather than auto, since the lambda calls itself by name.
    std::function<Json(int)> random_value = [&](int depth) -> Json {
        // At depth 0 the modulus is 5, which rules out both container cases and ends the
        // recursion; starting from 3, containers nest at most three deep.
        switch (rng() % (depth > 0 ? 7 : 5)) {
            case 0: return random_string();
            // Each draw is below 2^32, so the difference cannot overflow and takes either sign.
            case 1: return static_cast<int64_t>(rng()) - static_cast<int64_t>(rng());
            case 2: return static_cast<double>(rng()) / 997.0;
            case 3: return rng() % 2 == 0;
            case 4: return nullptr;
            case 5: {
                Json a = Json::array();
                for (size_t i = rng() % 5; i > 0; --i) a.push_back(random_value(depth - 1));
                return a;
            }
            default: {
                // Made an object explicitly: with no members drawn, a default Json would be null,
                // not {}.
                Json o = Json::object();
                // A key drawn twice overwrites its earlier value, so the object may end up with
                // fewer members than the loop count.
                for (size_t i = rng() % 5; i > 0; --i) o[random_string()] = random_value(depth - 1);
                return o;
            }
        }
    };
    for (int run = 0; run < 2000; ++run) {
        Json v = random_value(3);
        ASSERT_EQ(app::answer_text(v), library_text(v)) << library_text(v);
    }
}

// The idea lists are written straight from the records: the same bytes as the
// library's form of the idea records, and inside a larger answer too.
TEST(AnswerTextTest, IdeaListsAreTheLibrarysFormOfTheIdeaRecords) {
    Memory full{.id = "m-1",
                .name = "Retry \"cache\" misses",
                .description = "line one\nline two\ttab",
                .body = std::string("a body with \\ and \x01 and é 中 😀 and more text to pass eight bytes"),
                .type = "feedback",
                .scope = "project",
                .topic = "billing",
                .project_id = -7,
                .project_name = "Ünïcode",
                .status = "pinned",
                .author = "claude",
                .origin_session = "chat-1",
                .source_path = "/home/u/.claude/memory/x.md",
                .created_at = "2026-01-02T03:04:05.678Z",
                .updated_at = "2026-01-02T03:04:05.678Z",
                .use_count = INT64_MAX};
    Memory bare;
    bare.id = "m-2";
    bare.type = "user";
    bare.scope = "global";
    bare.status = "new";
    bare.author = "user";
    // The name ends in the first two bytes of a three-byte character.
    Memory invalid = bare;
    invalid.name = "cut \xe4\xb8";
    const std::vector<std::pair<const char*, std::vector<Memory>>> cases = {
        {"no ideas", {}},
        {"every optional value present, escapes and multi-byte text", {full}},
        {"every optional value null, empty texts", {bare}},
        {"invalid UTF-8 in a text", {invalid}},
        {"several", {full, bare, full}},
    };
    for (const auto& [label, ideas] : cases) {
        // Starts as an array so that the case without ideas expects [] and not null.
        Json tree = Json::array();
        for (const auto& m : ideas) tree.push_back(app::idea_record(m));
        EXPECT_EQ(app::answer_text(app::idea_records(ideas)), library_text(tree)) << label;
        // Members on both sides of the list check that the writer places the commas around it and
        // carries on correctly after it.
        Json answer = Json{{"before", 1}, {"ideas", app::idea_records(ideas)}, {"after", nullptr}};
        Json answer_tree = Json{{"before", 1}, {"ideas", tree}, {"after", nullptr}};
        EXPECT_EQ(app::answer_text(answer), library_text(answer_tree)) << label;
    }
}

}  // namespace
}  // namespace noverra::test
