// The usage scan reads lines with a scanner of its own; these tests hold it to
// what a full JSON parser says about the same lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "noverra/usage.hpp"

namespace noverra::test {
namespace {

using json = nlohmann::json;

// The line rules written out over a parsed document.
bool reference(std::string_view line, UsageLine& out) {
    // The search runs on the raw bytes, so a key spelled only with escapes does not count, while
    // the same quoted text as a plain string value does. A line without these exact bytes is
    // skipped even if it parses.
    if (line.find("\"output_tokens\"") == std::string_view::npos) return false;
    // A byte order mark is not JSON (the document parser would skip it).
    if (line.substr(0, 3) == "\xEF\xBB\xBF") return false;
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing. Text after
    // the document, such as a second {}, also makes the parse fail. Of duplicate keys the last one
    // stays, so the lookups below see the final value.
    json j = json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string() || *type != "assistant") return false;
    auto msg = j.find("message");
    if (msg == j.end() || !msg->is_object()) return false;
    // The key only has to exist. A usage of true or [] still lets the line be taken, and count()
    // then gives 0 for each number.
    auto usage = msg->find("usage");
    if (usage == msg->end()) return false;
    auto model = msg->find("model");
    out.model = model != msg->end() && model->is_string() ? model->get<std::string>() : "unknown";
    // This looks at the model left after duplicates are resolved, so a synthetic model followed by
    // a second key with "real" is taken as real.
    if (out.model == "<synthetic>") return false;
    auto ts = j.find("timestamp");
    // Unlike the model and the id, a timestamp that is missing or not a string rejects the line.
    // out.model is already set by then, so out has meaning only when the result is true.
    if (ts == j.end() || !ts->is_string()) return false;
    out.timestamp = ts->get<std::string>();
    auto id = msg->find("id");
    // Cleared first, so that an id already in out cannot survive when this message has no string
    // id.
    out.id.reset();
    if (id != msg->end() && id->is_string()) out.id = id->get<std::string>();
    // Only integers that the parser stores as unsigned count. 18446744073709551615 fits uint64_t
    // and is kept; 18446744073709551616 does not fit, becomes a floating-point number and gives 0,
    // as 1.0 does.
    auto count = [&](const char* name) -> uint64_t {
        if (!usage->is_object()) return 0;
        auto v = usage->find(name);
        return v != usage->end() && v->is_number_unsigned() ? v->get<uint64_t>() : 0;
    };
    out.input = count("input_tokens");
    out.output = count("output_tokens");
    out.cache_write = count("cache_creation_input_tokens");
    out.cache_read = count("cache_read_input_tokens");
    return true;
}

// Folds a result into one string, so that a mismatch prints as a readable pair. A rejected line
// gives the same text whatever is left in u, because a reader may fill some fields before it gives
// up. The first hand-picked line gives t | x | m | 1 2 3 4, the numbers being input, output, cache
// write and cache read.
std::string describe(bool ok, const UsageLine& u) {
    if (!ok) return "skipped";
    return u.timestamp + " | " + u.model + " | " + (u.id ? *u.id : "<no id>") + " | " + std::to_string(u.input) + " " +
           std::to_string(u.output) + " " + std::to_string(u.cache_write) + " " + std::to_string(u.cache_read);
}

// Returns whether the line was taken.
bool expect_same(const std::string& line) {
    UsageLine a, b;
    bool ra = parse_usage_line(line, a);
    bool rb = reference(line, b);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(describe(ra, a), describe(rb, b)) << "line: " << line;
    return ra;
}

// Lines at the edges of the rules: escaped keys, integer limits, duplicate keys, broken numbers,
// lone surrogates, invalid UTF-8 and missing brackets. No results are listed, since reference()
// supplies them. Where message appears twice, for instance, the second wins, giving input 9 and
// output 0 although the first had output 1.
TEST(UsageLine, HandPickedLines) {
    const std::string lines[] = {
        R"({"type":"assistant","timestamp":"t","message":{"id":"m","model":"x","usage":{"input_tokens":1,"output_tokens":2,"cache_creation_input_tokens":3,"cache_read_input_tokens":4}}})",
        R"(  {"type" : "assistant" , "timestamp" : "t" , "message" : { "usage" : { "output_tokens" : 7 } } }  )",
        R"({"typ\u0065":"assist\u0061nt","timestamp":"\u0074","message":{"\u0069d":"\ud83d\ude00","mod\u0065l":"a\"b","usage":{"output\u005ftokens":1,"output_tokens":2}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":18446744073709551615,"input_tokens":18446744073709551616}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":0,"input_tokens":-0,"cache_read_input_tokens":1E2,"cache_creation_input_tokens":01}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1.0}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1}}} {})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1}},})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1}}})" "\r",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":[1]}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":{"a":1}},"id":null}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":true,"x":"output_tokens"}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1}},"message":{"usage":{"input_tokens":9},"x":"output_tokens"}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1},"usage":[]}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1},"model":"a","model":null}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1},"id":"a","id":3}})",
        R"({"type":"assistant","timestamp":"t","timestamp":0,"message":{"usage":{"output_tokens":1}}})",
        R"({"message":{"usage":{"output_tokens":1}},"timestamp":"t","type":"assistant"})",
        R"({"type":"assistant","timestamp":"t","message":{"content":[{"usage":{"output_tokens":1}}],"usage":{}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1}},"extra":[[[[{"a":[]}]]],"\u00e9"]})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1},"text":"\ud800"}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1},"text":"\udc00\ud800"}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1},"text":"\x"}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1},"text":"tab	inside"}})",
        "{\"type\":\"assistant\",\"timestamp\":\"t\",\"message\":{\"usage\":{\"output_tokens\":1},\"t\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}}",
        "{\"type\":\"assistant\",\"timestamp\":\"t\",\"message\":{\"usage\":{\"output_tokens\":1},\"t\":\"\xC0\xAF\"}}",
        "{\"type\":\"assistant\",\"timestamp\":\"t\",\"message\":{\"usage\":{\"output_tokens\":1},\"t\":\"\xED\xA0\x80\"}}",
        "{\"type\":\"assistant\",\"timestamp\":\"t\",\"message\":{\"usage\":{\"output_tokens\":1},\"t\":\"\xF4\x90\x80\x80\"}}",
        "{\"type\":\"assistant\",\"timestamp\":\"t\",\"message\":{\"usage\":{\"output_tokens\":1},\"t\":\"\xE2\x82\"}}",
        "\xEF\xBB\xBF{\"type\":\"assistant\",\"timestamp\":\"t\",\"message\":{\"usage\":{\"output_tokens\":1}}}",
        R"({"type":"assistant","timestamp":"t","message":{"model":"<synthetic>","usage":{"output_tokens":1}}})",
        R"({"type":"assistant","timestamp":"t","message":{"model":"<synthetic>","model":"real","usage":{"output_tokens":1}}})",
        R"(["output_tokens"])",
        R"("output_tokens")",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":tru}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":nul}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":-}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1e}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":1}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens" 1}}})",
        R"({"type":"assistant","timestamp":"t","message":{"usage":{'output_tokens':1}}})",
        "",
        "\"output_tokens\"",
    };
    // A mismatch does not end the loop, so one run reports all the lines that differ.
    for (const auto& l : lines) expect_same(l);
}

TEST(UsageLine, AgreesWithTheParserOnMutatedLines) {
    // The starting lines include a full record, repeated and oddly typed fields, usage as an
    // array, a user line that is rejected, and long strings with escapes and multi-byte
    // characters.
    const std::string bases[] = {
        R"({"parentUuid":"a","type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"hi \"there\"\n\u00e9"}],"usage":{"input_tokens":12,"cache_creation_input_tokens":300,"cache_read_input_tokens":4000,"cache_creation":{"ephemeral_5m_input_tokens":300},"output_tokens":56,"service_tier":"standard"}},"requestId":"req_1","timestamp":"2025-03-01T10:00:00.123Z"})",
        R"({"type":"assistant","timestamp":"2025-03-01T10:00:00Z","message":{"usage":{"output_tokens":5,"input_tokens":1e3},"model":null,"id":7},"type":"assistant"})",
        R"({"message":{"usage":[{"output_tokens":1}],"model":"m"},"type":"assistant","timestamp":"x","extra":{"output_tokens":[true,false,null,-1.5e-3]}})",
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"output_tokens"}]},"x":{"output_tokens":1}})",
        "{\"type\":\"assistant\",\"timestamp\":\"2025-03-01T10:00:00Z\",\"message\":{\"model\":\"a-rather-long-model-name-to-cross-blocks\","
        "\"content\":\"0123456789abcdef\\n0123456789abcde\\\"0123456789abcdef\xC3\xA9" "0123456789abcd\xE2\x82\xAC"
        "0123456789abcdef0123456789abcdef\\u00e9\",\"usage\":{\"output_tokens\":3}}}",
    };
    // Bytes that can change how a line parses: structure, parts of numbers, escape letters,
    // control characters and bytes that break UTF-8 when they stand alone.
    const char specials[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '9', '-', '+', 'e', '.', ' ', 'u',
                             'n', 't', '\t', '\r', '\x01', '\x7f', static_cast<char>(0xC3), static_cast<char>(0xA9),
                             static_cast<char>(0xFF), static_cast<char>(0xED)};
    // The fixed seed makes each run produce the same lines, so a failure can be repeated.
    std::mt19937_64 rng(20250301);
    int checked = 0, taken = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string line = bases[rng() % std::size(bases)];
        int edits = 1 + static_cast<int>(rng() % 3);
        // An edit can empty the line, for example a cut at position 0, and the remainder by
        // line.size() would then divide by zero.
        for (int e = 0; e < edits && !line.empty(); ++e) {
            size_t at = rng() % line.size();
            switch (rng() % 8) {
                // Of eight picks, two delete one to three bytes, three insert a byte, two
                // overwrite one and one cuts off the tail. erase() stops at the end of the string,
                // so its count may run past it.
                case 0: case 1: line.erase(at, 1 + rng() % 3); break;
                case 2: case 3: case 4: line.insert(at, 1, specials[rng() % std::size(specials)]); break;
                case 5: case 6: line[at] = specials[rng() % std::size(specials)]; break;
                default: line.resize(at); break;
            }
        }
        taken += expect_same(line);
        // Stops at the first mismatch, so the log shows one bad line and not thousands. checked
        // then stays below 20000.
        if (HasFailure()) break;
        ++checked;
    }
    EXPECT_EQ(checked, 20000);
    // Both outcomes are well represented, or the comparison proves little.
    EXPECT_GT(taken, 2000);
    EXPECT_LT(taken, 18000);
}

// A reader that recursed once per level would need 200000 nested calls here. parse_usage_line is
// called directly, without the reference reader.
TEST(UsageLine, DeepNestingNeedsNoDeepStack) {
    std::string deep = R"({"type":"assistant","timestamp":"t","message":{"usage":{"output_tokens":3}},"x":)";
    deep += std::string(200000, '[') + std::string(200000, ']') + "}";
    UsageLine u;
    ASSERT_TRUE(parse_usage_line(deep, u));
    EXPECT_EQ(u.output, 3u);
    // Removes the brace that closes the document. The wanted fields all come earlier, yet the
    // unfinished line must still be rejected.
    deep.pop_back();
    EXPECT_FALSE(parse_usage_line(deep, u));
}

}  // namespace
}  // namespace noverra::test
