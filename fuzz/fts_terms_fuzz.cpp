// The full-text terms of any text, and the search the store builds from them:
// - at most the limit of terms, each a quoted prefix term of valid UTF-8 without
//   a quote inside, the first ones of the same text's terms without a limit;
// - the MATCH expression the searches build is always accepted by SQLite's FTS5
//   on the store's own table, and the store's listing with that query succeeds;
// - an idea whose body is the text is found by searching for the text, when
//   a term starts with a letter or digit and the tokenizer splits the text
//   as the terms do (characters of Unicode 6.1, none for private use).
#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "noverra/db.hpp"
#include "noverra/text.hpp"

namespace {

struct Store {
    noverra::Database db;
    std::string id;  // the one idea, whose body each input replaces
};

Store& store() {
    static std::unique_ptr<Store> s = [] {
        auto db = noverra::open_database(noverra::fuzz::scratch_dir() / "data");
        if (!db) std::abort();
        auto out = std::make_unique<Store>();
        out->db = std::move(db).value();
        // A scratch store: waiting for the disk would only slow the fuzzing down.
        if (!out->db.exec("PRAGMA synchronous = OFF")) std::abort();
        auto m = noverra::add_memory(out->db, std::nullopt, {.name = "fuzz", .body = "fuzz"});
        if (!m) std::abort();
        out->id = m->id;
        return out;
    }();
    return *s;
}

// True when the tokenizer splits the text where the terms do: every character
// was assigned by Unicode 6.1, the version of its tables (newer letters are
// separators to it), and none is for private use (part of a word to it, a
// separator to the terms: a private character before a word would join it).
bool known_to_tokenizer(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<UChar32>(noverra::next_code_point(text, i));
        UVersionInfo age;
        u_charAge(c, age);
        if (age[0] == 0 && age[1] == 0) return false;  // unassigned
        if (age[0] > 6 || (age[0] == 6 && age[1] > 1)) return false;
        if (u_charType(c) == U_PRIVATE_USE_CHAR) return false;
    }
    return true;
}

// True when the term starts with a letter or a digit, which the tokenizer keeps:
// a term made only of marks and symbols that count as letters (U+0345, U+24B6)
// holds nothing it indexes, and finds nothing.
bool term_holds_a_token(std::string_view term) {
    size_t i = 1;  // after the opening quote
    auto c = static_cast<UChar32>(noverra::next_code_point(term, i));
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::string join(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& t : terms) out += (out.empty() ? "" : " OR ") + t;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto terms = noverra::fts_terms(text, noverra::MAX_SEARCH_TERMS);
    if (terms.size() > noverra::MAX_SEARCH_TERMS) std::abort();
    for (const auto& t : terms) {
        if (t.size() < 4 || t.front() != '"' || t.compare(t.size() - 2, 2, "\"*") != 0) std::abort();
        std::string_view inner = std::string_view(t).substr(1, t.size() - 3);
        if (inner.find('"') != std::string_view::npos || !noverra::is_valid_utf8(inner)) std::abort();
    }
    Store& s = store();
    if (!terms.empty()) {
        auto n = s.db.query_int("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH ?1", join(terms));
        if (!n) std::abort();
    }
    noverra::MemoryFilter filter;
    filter.query = std::string(text);
    filter.status = "all";
    // Texts of many megabytes (a 100 MB line) only have to be searched for: the
    // checks below would take minutes over them with the sanitizers on.
    if (size > (size_t{4} << 20)) {
        if (!noverra::query_memories(s.db, filter)) std::abort();
        return 0;
    }

    auto all = noverra::fts_terms(text);
    if (all.size() < terms.size() || !std::equal(terms.begin(), terms.end(), all.begin())) std::abort();
    if (terms.size() < noverra::MAX_SEARCH_TERMS && all.size() != terms.size()) std::abort();

    std::string body = noverra::utf8_lossy(text);
    if (!s.db.execute("UPDATE memories SET body = ?1 WHERE id = ?2", body, s.id)) std::abort();
    auto found = noverra::query_memories(s.db, filter);
    if (!found) std::abort();
    if (std::any_of(terms.begin(), terms.end(), term_holds_a_token) && known_to_tokenizer(body) &&
        known_to_tokenizer(noverra::to_lower_full(body))) {
        bool hit = false;
        for (const auto& m : *found) hit = hit || m.id == s.id;
        if (!hit) std::abort();
    }
    return 0;
}
