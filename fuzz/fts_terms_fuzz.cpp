// The full-text terms of any text, and the search the store builds from them:
// - at most the limit of terms, each a quoted prefix term of valid UTF-8 without
//   a quote inside, the first ones of the same text's terms without a limit;
// - the MATCH expression the searches build is always accepted by SQLite's FTS5
//   on the store's own table, and the store's listing with that query succeeds;
// - an idea whose body is the text is found by searching for the text, when
//   its characters are ones the store's tokenizer knows (Unicode 6.1).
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
        auto m = noverra::add_memory(out->db, std::nullopt, {.name = "fuzz", .body = "fuzz"});
        if (!m) std::abort();
        out->id = m->id;
        return out;
    }();
    return *s;
}

// True when every character was assigned by Unicode 6.1, the version of the
// tokenizer's tables: newer letters are separators to it.
bool known_to_tokenizer(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        UVersionInfo age;
        u_charAge(static_cast<UChar32>(noverra::next_code_point(text, i)), age);
        if (age[0] == 0 && age[1] == 0) return false;  // unassigned
        if (age[0] > 6 || (age[0] == 6 && age[1] > 1)) return false;
    }
    return true;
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
    auto all = noverra::fts_terms(text);
    if (all.size() < terms.size() || !std::equal(terms.begin(), terms.end(), all.begin())) std::abort();
    if (terms.size() < noverra::MAX_SEARCH_TERMS && all.size() != terms.size()) std::abort();

    Store& s = store();
    if (!terms.empty()) {
        auto n = s.db.query_int("SELECT count(*) FROM memories_fts WHERE memories_fts MATCH ?1", join(terms));
        if (!n) std::abort();
    }

    std::string body = noverra::utf8_lossy(text);
    if (!s.db.execute("UPDATE memories SET body = ?1 WHERE id = ?2", body, s.id)) std::abort();
    noverra::MemoryFilter filter;
    filter.query = std::string(text);
    filter.status = "all";
    auto found = noverra::query_memories(s.db, filter);
    if (!found) std::abort();
    if (!terms.empty() && known_to_tokenizer(body) && known_to_tokenizer(noverra::to_lower_full(body))) {
        bool hit = false;
        for (const auto& m : *found) hit = hit || m.id == s.id;
        if (!hit) std::abort();
    }
    return 0;
}
