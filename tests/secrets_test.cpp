#include "noverra/secrets.hpp"

#include <gtest/gtest.h>
#include <unicode/regex.h>

#include <chrono>
#include <random>
#include <thread>

namespace noverra::test {
namespace {

const std::string kRefusal =
    "Refused: the text looks like it contains a secret ({}). Never store credentials; store where to find them "
    "instead (e.g. \"API key is in 1Password, item X\").";

std::string refusal(const std::string& labels) {
    std::string s = kRefusal;
    return s.replace(s.find("{}"), 2, labels);
}

std::string repeat(const std::string& s, size_t times) {
    std::string out;
    out.reserve(s.size() * times);
    for (size_t i = 0; i < times; ++i) out += s;
    return out;
}

// The message of validate_memory, or "" when the idea passes.
std::string check(const std::string& name, const std::string& description, const std::string& body,
                  const std::optional<IdeaTexts>& earlier = std::nullopt) {
    auto st = validate_memory(name, description, body, earlier);
    if (st) return "";
    EXPECT_EQ(st.error().chain.size(), 1u);
    return st.error().full_form();
}

TEST(ValidateMemory, NameAndLengths) {
    const std::string too_long_body = "body is too long (max 8000 characters): one memory should hold one fact";
    std::string cyrillic120;
    for (int i = 0; i < 120; ++i) cyrillic120 += "\xD0\xB6";
    struct Case {
        const char* what;
        std::string name, description, body, want;
    };
    const Case cases[] = {
        {"blank name", " \t ", "d", "b", "name is required"},
        {"no name", "", "", "", "name is required"},
        {"em space name", "\xE2\x80\x83", "", "", "name is required"},
        {"empty description and body pass", "n", "", "", ""},
        {"120 letters", std::string(120, 'a'), "", "", ""},
        {"121 letters", std::string(121, 'a'), "", "", "name is too long (max 120 characters)"},
        {"trailing blanks count", std::string(118, 'a') + "   ", "", "", "name is too long (max 120 characters)"},
        {"characters, not bytes", cyrillic120, "", "", ""},
        {"400 description", "n", std::string(400, 'd'), "", ""},
        {"401 description", "n", std::string(401, 'd'), "",
         "description is too long (max 400 characters): keep it to one line"},
        {"8000 body", "n", "", std::string(8000, 'b'), ""},
        {"8001 body", "n", "", std::string(8001, 'b'), too_long_body},
        {"lengths before secrets", "n", "", "password=hunter2hunter2" + std::string(8000, ' '), too_long_body},
        {"name checked before description", std::string(121, 'a'), std::string(401, 'd'), "",
         "name is too long (max 120 characters)"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.name, c.description, c.body), c.want) << c.what;
}

TEST(ValidateMemory, EditsMayKeepOverLongFieldsButNotGrowThem) {
    const std::string old_body(9000, 'b');
    const IdeaTexts earlier{"old", "", old_body};
    const std::string refused = "body is too long (max 8000 characters): one memory should hold one fact";
    EXPECT_EQ(check("n", "", std::string(9000, 'x'), earlier), "");
    EXPECT_EQ(check("n", "", std::string(8500, 'x'), earlier), "");
    EXPECT_EQ(check("n", "", std::string(9001, 'x'), earlier), refused);
    EXPECT_EQ(check("n", "", std::string(9000, 'x')), refused);
    // Each field is compared with its own earlier text.
    const std::string long_name(130, 'n');
    EXPECT_EQ(check(long_name, "", "", IdeaTexts{long_name, "", ""}), "");
    EXPECT_EQ(check(long_name, "", "", IdeaTexts{"short", "", long_name}), "name is too long (max 120 characters)");
    EXPECT_EQ(check("n", std::string(401, 'd'), "", IdeaTexts{"n", std::string(401, 'e'), ""}), "");
}

TEST(ValidateMemory, SecretsAreRefusedWithTheirLabels) {
    struct Case {
        const char* what;
        std::string name, description, body, labels;  // labels "" = passes
    };
    const Case cases[] = {
        {"pem key quoted", "n", "", "see:\n-----BEGIN RSA PRIVATE KEY-----\nMIIE", "private key"},
        {"anthropic key", "n", "", "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123",
         "Anthropic API key, OpenAI-style API key"},
        {"assignment of eight", "n", "", "password=abcdefgh", "credential assignment"},
        {"assignment of seven", "n", "", "password=abcdefg", ""},
        {"brace in value", "n", "", "password=abc{defghij", ""},
        {"angle bracket in value", "n", "", "password: <your-password-here>", ""},
        {"inside a longer word", "n", "", "mypassword=abcdefghij", ""},
        {"url password of three", "n", "", "postgres://user:abc@db.local/x", ""},
        {"url password of four", "n", "", "postgres://user:abcd@db.local/x", "connection string with password"},
        {"url without password", "n", "", "https://user@example.com/", ""},
        {"joined across fields", "notes about the password", ": abcdefgh12 is wrong", "", "credential assignment"},
        {"aws key glued to a letter", "n", "", "xAKIAIOSFODNN7EXAMPLE", ""},
        {"aws key glued to a digit", "n", "", "AKIAIOSFODNN7EXAMPLE1", ""},
        {"aws key alone", "n", "", "id AKIAIOSFODNN7EXAMPLE.", "AWS access key"},
        {"several kinds in list order", "n", "",
         "pwd = 'correcthorse' and ghp_abcdefghijklmnopqrstuvwxyz0123456789 and AKIAIOSFODNN7EXAMPLE",
         "AWS access key, GitHub token, credential assignment"},
        {"plain prose", "Deploys", "How we deploy", "Run make deploy, then check the dashboard.", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.name, c.description, c.body), c.labels.empty() ? "" : refusal(c.labels)) << c.what;
}

// Each pattern on its own: texts it must find and texts it must pass over.
TEST(SecretPatterns, EachKindOnItsOwn) {
    struct Case {
        std::string text;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        {"-----BEGIN PRIVATE KEY-----", {"private key"}},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----", {"private key"}},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", {"private key"}},
        {"-----BEGIN EC PRIVATE KEY-----", {"private key"}},
        {"-----END RSA PRIVATE KEY-----", {}},
        {"-----BEGIN PUBLIC KEY-----", {}},
        {"-----BEGIN CERTIFICATE-----", {}},
        {"-----begin private key-----", {}},
        {"ASIAY34FZKBOKMUTVV7A", {"AWS access key"}},
        {"AKIAIOSFODNN7EXAMPL", {}},
        {"AKIAIOSFODNN7EXAMPLEX", {}},
        {"akiaiosfodnn7example", {}},
        {"sk-proj-abcdefghijklmnopqrstu", {"OpenAI-style API key"}},
        {"sk-abcdefghijklmnopqrst", {"OpenAI-style API key"}},
        {"sk-abcdefghijklmnopqrs", {}},
        {"task-abcdefghijklmnopqrstuvwxyz", {}},
        {"gho_abcdefghijklmnopqrstuvwxyz0123", {"GitHub token"}},
        {"ghx_abcdefghijklmnopqrstuvwxyz0123", {}},
        {"ghp_abcdefghijklmnopqrstuvwxyz012", {}},
        {"github_pat_11ABCDEFG0123456789_abcdefghijkl", {"GitHub token"}},
        {"xoxb-1234567890-abc", {"Slack token"}},
        {"xoxb-123456789", {}},
        {"xoxz-1234567890-abc", {}},
        {"AIzaSyA-abcdefghijklmnopqrstuvwxyz01234", {"Google API key"}},
        {"AIzaSyA-abcdefghijklmnopqrstuvwxyz0123", {}},
        {"aizaSyA-abcdefghijklmnopqrstuvwxyz01234", {}},
        {"sk_live_abcdefghij012345", {"Stripe key"}},
        {"rk_test_abcdefghij012345", {"Stripe key"}},
        {"sk_live_abcdefghij01234", {}},
        {"pk_live_abcdefghij012345", {}},
        {"eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f", {"JWT"}},
        {"x-eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f", {"JWT"}},
        {"xeyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f", {}},
        {"eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJS", {}},
        {"eyJhbGciOiJ.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f", {}},
        {"eyJhbGciOiJIUzI1.eyJzdWIiOiI.SflKxwRJSMeKKF2QT4f", {}},
        {"eyJ-eyJhbGciOiJI.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4f", {"JWT"}},
        {"amqp+ssl://guest:guest@rabbit", {"connection string with password"}},
        {"9redis://:secretpw@cache", {}},
        {"1redis://u:secretpw@cache", {"connection string with password"}},
        {"HTTP://u:secretpw@host", {}},
        {"xHTTP://u:secretpw@host", {}},
        {"aHTTP://u:secretpw@host", {}},
        {"svc+HTTPs://u:secretpw@host", {"connection string with password"}},
        {"http://u:secret/pw@host", {}},
        {"API-KEY = \"abcdefgh\"", {"credential assignment"}},
        {"Auth_Token:'abcdefgh'", {"credential assignment"}},
        {"accesstoken\xE2\x80\x83=\xE2\x80\x83xyzxyzxyz", {"credential assignment"}},
        {"secret_key=abcdefghij", {}},
        {"secret=\"abc def ghi\"", {}},
    };
    for (const auto& c : cases) {
        auto labels = find_secrets(c.text);
        ASSERT_TRUE(labels.ok()) << c.text;
        EXPECT_EQ(*labels, c.labels) << c.text;
    }
}

// The plain, readable forms of the patterns; the scanner's forms must find exactly
// the same texts.
const char* const kPlainForms[11] = {
    R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)",
    R"(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)",
    R"(\bsk-ant-[A-Za-z0-9_\-]{20,})",
    R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{20,})",
    R"(\b(?:gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,}))",
    R"(\bxox[baprs]-[A-Za-z0-9\-]{10,})",
    R"(\bAIza[A-Za-z0-9_\-]{35})",
    R"(\b(?:sk_live_|sk_test_|rk_live_|rk_test_)[A-Za-z0-9]{16,})",
    R"(\beyJ[A-Za-z0-9_\-]{10,}\.eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,})",
    R"([a-z][a-z0-9+.\-]*://[^\s:/@]+:[^\s@/]{4,}@)",
    R"((?i)\b(password|passwd|pwd|secret|api[_\-]?key|access[_\-]?token|auth[_\-]?token)\b\s*[:=]\s*["']?[^\s"'<>{}]{8,})",
};

bool plain_finds(const icu::RegexPattern& re, const std::string& text) {
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> m(re.matcher(u, st));
    bool found = m->find(st);
    EXPECT_TRUE(U_SUCCESS(st));
    return found;
}

TEST(SecretPatterns, ScannerFormsFindWhatThePlainFormsFind) {
    // Random texts built from pieces that make and break every pattern.
    const std::vector<std::string> pieces = {
        "eyJ", "eyJ", "a", "Z", "9", "_", "-", "-", ".", ".", " ", "\xC3\xA9", "aaaaaaaaaa", "://", "://", ":",
        ":", "@", "@", "/", "+", "x", "1", "sk-", "ant-", "proj-", "ghp_", "github_pat_", "xoxb-", "AIza",
        "sk_live_", "AKIA", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij", "PASSWORD", "api-key", "=",
        "'", "\"", "{", "\t", "-----BEGIN ", "RSA ", "PRIVATE KEY", "-----", "eyJabcdefghij.", "eyJabcdefgh",
        "-eyJ", "sk-ant-", "PRIVATE KEY-----"};
    std::vector<std::unique_ptr<icu::RegexPattern>> plain;
    for (const char* p : kPlainForms) {
        UErrorCode st = U_ZERO_ERROR;
        UParseError pe{};
        plain.emplace_back(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(p), 0, pe, st));
        ASSERT_TRUE(U_SUCCESS(st)) << p;
    }
    std::mt19937 rng(20250601);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), len(1, 30);
    std::vector<int> hits(11, 0);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (size_t n = len(rng); n > 0; --n) text += pieces[pick(rng)];
        auto found = find_secrets(text);
        ASSERT_TRUE(found.ok());
        for (size_t i = 0; i < 11; ++i) {
            bool want = plain_finds(*plain[i], text);
            bool got = std::find(found->begin(), found->end(), SECRET_PATTERNS[i].label) != found->end();
            ASSERT_EQ(got, want) << SECRET_PATTERNS[i].label << " on: " << text;
            hits[i] += want;
        }
    }
    // Every pattern both matched and failed often enough for the comparison to mean something.
    for (size_t i = 0; i < 11; ++i) EXPECT_GT(hits[i], 10) << SECRET_PATTERNS[i].label;
}

// Inputs that make a backtracking search restart over long runs. Each must get
// through every pattern well within the engine's time limit: a quadratic scan of
// these sizes takes seconds to minutes and would hit it.
TEST(SecretScan, AdversarialInputsStayFast) {
    const size_t n = 200000;
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"one long word", std::string(n, 'a')},
        {"scheme characters", repeat("1a-", n / 3)},
        {"empty schemes", repeat("a://b:", n / 6)},
        {"user parts", "a://" + repeat("u:", n / 2)},
        {"long password", "a://u:" + std::string(n, 'p')},
        {"token starts", repeat("eyJ-", n / 4)},
        {"short token segments", repeat("eyJaaaaaaaaaa-", n / 14)},
        {"key words", repeat("pwd ", n / 4)},
        {"assignment blanks", "password" + std::string(n, ' ')},
        {"key headers", repeat("-----BEGIN A B ", n / 15)},
        {"key label runs", "-----BEGIN " + repeat("PRIVATE KEY ", n / 12)},
        {"prefixes", repeat("sk-ghp_xoxb-AIza ", n / 17)},
    };
    auto start = std::chrono::steady_clock::now();
    for (const auto& [what, text] : inputs) {
        auto found = find_secrets(text);
        ASSERT_TRUE(found.ok()) << what << ": " << found.error().full_form();
        EXPECT_TRUE(found->empty()) << what;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);

    // The same shapes at the largest size an idea may have go through validation.
    for (const auto& [what, text] : inputs) EXPECT_EQ(check("n", "", text.substr(0, BODY_MAX_CHARS)), "") << what;
}

TEST(SecretScan, TextTheScanCannotFinishIsRefused) {
    // A tiny time limit stands in for a text too long for the limit.
    auto found = find_secrets(std::string(1000000, 'a'), 1);
    ASSERT_FALSE(found.ok());
    EXPECT_NE(found.error().full_form().find("U_REGEX_TIME_OUT"), std::string::npos) << found.error().full_form();

    // An edit that keeps a huge imported body is length-checked against its earlier text,
    // then scanned; when the engine gives up, the idea is refused, not stored unchecked.
    const std::string huge = repeat("eyJ-", 2000000);
    EXPECT_EQ(check("n", "", huge, IdeaTexts{"n", "", huge}),
              "Refused: the secret scan could not finish on this text. Shorten it or split it into several memories.");
}

TEST(SecretScan, ManyThreadsShareThePatterns) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] { results[i] = check("n", "", "token ghp_abcdefghijklmnopqrstuvwxyz0123456789"); });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, refusal("GitHub token"));
}

}  // namespace
}  // namespace noverra::test
