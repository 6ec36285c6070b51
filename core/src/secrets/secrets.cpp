#include "noverra/secrets.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <new>

#include "noverra/text.hpp"

namespace noverra {

// ICU matches by backtracking, and a search that finds nothing restarts at every
// position of the text. A pattern whose leading run can cover a long stretch of the
// text (pattern 10 over a long word, pattern 9 over "eyJ-eyJ-...") then costs time
// quadratic in the text: a quarter of a second for an idea of legal size, minutes for
// a long one. Those two are written so that an attempt starts only where such a run
// starts, which visits each character a bounded number of times; they match exactly
// the texts their plain forms match:
//   9:  \beyJ[A-Za-z0-9_\-]{10,}\.eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}
//   10: [a-z][a-z0-9+.\-]*://[^\s:/@]+:[^\s@/]{4,}@
// A pattern that ends in "at least n" of a class is written with exactly n, which
// matches the same texts without walking the rest of the run, and "{n,}" before
// further parts is written "{n}...*", which ICU runs without growing its stack.
const std::array<SecretPattern, 11> SECRET_PATTERNS = {{
    {"private key", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)"},
    {"AWS access key", R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)"},
    {"Anthropic API key", R"(\bsk-ant-[A-Za-z0-9_\-]{20})"},
    {"OpenAI-style API key", R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{20})"},
    {"GitHub token", R"(\b(?:gh[pousr]_[A-Za-z0-9]{30}|github_pat_[A-Za-z0-9_]{30}))"},
    {"Slack token", R"(\bxox[baprs]-[A-Za-z0-9\-]{10})"},
    {"Google API key", R"(\bAIza[A-Za-z0-9_\-]{35})"},
    {"Stripe key", R"(\b(?:sk_live_|sk_test_|rk_live_|rk_test_)[A-Za-z0-9]{16})"},
    {"JWT",
     R"((?<![A-Za-z0-9_\-])(?>[A-Za-z0-9_\-]*?\beyJ)[A-Za-z0-9_\-]{10}[A-Za-z0-9_\-]*\.)"
     R"(eyJ[A-Za-z0-9_\-]{10}[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]{10})"},
    {"connection string with password",
     R"((?<![a-z0-9+.\-])[0-9+.\-]*[a-z][a-z0-9+.\-]*://[^\s:/@]+:[^\s@/]{4}[^\s@/]*@)"},
    {"credential assignment",
     R"((?i)\b(password|passwd|pwd|secret|api[_\-]?key|access[_\-]?token|auth[_\-]?token)\b\s*[:=]\s*["']?)"
     R"([^\s"'<>{}]{8})"},
}};

namespace {

struct Compiled {
    std::vector<std::unique_ptr<icu::RegexPattern>> patterns;
    std::optional<Error> error;
};

// Compiled once per process; the first thread to arrive builds it, others wait.
const Compiled& compiled_patterns() {
    static const Compiled compiled = [] {
        Compiled c;
        for (const auto& p : SECRET_PATTERNS) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError parse{};
            icu::UnicodeString text = icu::UnicodeString::fromUTF8(
                icu::StringPiece(p.pattern.data(), static_cast<int32_t>(p.pattern.size())));
            std::unique_ptr<icu::RegexPattern> re(icu::RegexPattern::compile(text, 0, parse, status));
            if (U_FAILURE(status) || !re) {
                c.error = Error("the secret pattern \"" + std::string(p.label) + "\" does not compile: " +
                                u_errorName(status));
                c.patterns.clear();
                break;
            }
            c.patterns.push_back(std::move(re));
        }
        return c;
    }();
    return compiled;
}

std::string format_limit_message(const char* format, size_t limit) {
    std::string s = format;
    s.replace(s.find("{}"), 2, std::to_string(limit));
    return s;
}

// Over `limit` characters passes only when an earlier text at least as long is given.
bool length_ok(std::string_view text, size_t limit, std::optional<std::string_view> earlier) {
    size_t n = count_chars(text);
    if (n <= limit) return true;
    return earlier && count_chars(*earlier) >= n;
}

}  // namespace

Result<std::vector<std::string>> find_secrets(std::string_view text, int32_t time_limit) {
    const Compiled& c = compiled_patterns();
    if (c.error) return *c.error;
    std::vector<std::string> labels;
    try {
        icu::UnicodeString input =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        for (size_t i = 0; i < c.patterns.size(); ++i) {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> m(c.patterns[i]->matcher(input, status));
            if (m && U_SUCCESS(status)) m->setTimeLimit(time_limit, status);
            bool found = U_SUCCESS(status) && m && m->find(status);
            if (U_FAILURE(status) || !m)
                return Error("secret pattern \"" + std::string(SECRET_PATTERNS[i].label) +
                             "\" did not finish: " + u_errorName(status));
            if (found) labels.emplace_back(SECRET_PATTERNS[i].label);
        }
    } catch (const std::bad_alloc&) {
        return Error("out of memory in the secret scan");
    }
    return labels;
}

Status validate_memory(std::string_view name, std::string_view description, std::string_view body,
                       const std::optional<IdeaTexts>& earlier) {
    if (trim_unicode(name).empty()) return Error("name is required");
    if (!length_ok(name, NAME_MAX_CHARS, earlier ? std::optional(earlier->name) : std::nullopt))
        return Error(format_limit_message("name is too long (max {} characters)", NAME_MAX_CHARS));
    if (!length_ok(description, DESCRIPTION_MAX_CHARS, earlier ? std::optional(earlier->description) : std::nullopt))
        return Error(format_limit_message("description is too long (max {} characters): keep it to one line",
                                          DESCRIPTION_MAX_CHARS));
    if (!length_ok(body, BODY_MAX_CHARS, earlier ? std::optional(earlier->body) : std::nullopt))
        return Error(format_limit_message("body is too long (max {} characters): one memory should hold one fact",
                                          BODY_MAX_CHARS));

    std::string joined;
    joined.reserve(name.size() + description.size() + body.size() + 2);
    joined.append(name).append("\n").append(description).append("\n").append(body);
    auto labels = find_secrets(joined);
    // A text the scan could not get through is refused rather than stored unchecked.
    if (!labels)
        return Error(
            "Refused: the secret scan could not finish on this text. Shorten it or split it into several memories.");
    if (labels->empty()) return {};
    std::string list;
    for (const auto& l : *labels) list += (list.empty() ? "" : ", ") + l;
    return Error("Refused: the text looks like it contains a secret (" + list +
                 "). Never store credentials; store where to find them instead (e.g. \"API key is in 1Password, item "
                 "X\").");
}

}  // namespace noverra
