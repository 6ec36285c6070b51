#include <unicode/uchar.h>

#include <algorithm>
#include <numeric>

#include "noverra/db.hpp"
#include "noverra/text.hpp"

namespace noverra {

namespace {

// Letters of any script and numeric characters make up words; everything else separates them.
bool is_word_char(char32_t c) {
    auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    int8_t cat = u_charType(u);
    return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

// A combining mark belongs to the letter before it: in decomposed text "e" and
// U+0301 make one "é", and the full-text index keeps them in one word.
bool is_combining_mark(char32_t c) {
    int8_t cat = u_charType(static_cast<UChar32>(c));
    return cat == U_NON_SPACING_MARK || cat == U_COMBINING_SPACING_MARK || cat == U_ENCLOSING_MARK;
}

// A bound value: the project id is an integer, everything else text.
struct Param {
    std::string text = {};
    std::optional<int64_t> integer = {};
};

// The positions of the first `limit` of `n` ideas in listing order: pinned
// first, then the most recently changed, equal keys in the order given. Sorting
// positions moves each idea once, not once per step of the sort.
template <class Pinned, class UpdatedAt>
std::vector<uint32_t> listing_positions(size_t n, uint64_t limit, Pinned pinned, UpdatedAt updated_at) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        if (pinned(a) != pinned(b)) return pinned(a);
        return updated_at(a) > updated_at(b);
    });
    if (order.size() > limit) order.resize(limit);
    return order;
}

std::vector<Memory> in_listing_order(std::vector<Memory> rows, uint64_t limit) {
    const std::vector<uint32_t> order = listing_positions(
        rows.size(), limit, [&](uint32_t i) { return rows[i].status == "pinned"; },
        [&](uint32_t i) -> const std::string& { return rows[i].updated_at; });
    std::vector<Memory> out;
    out.reserve(order.size());
    for (uint32_t at : order) out.push_back(std::move(rows[at]));
    return out;
}

// Binds the filter's values in order.
Status bind_params(Statement& st, const std::vector<Param>& params) {
    for (size_t i = 0; i < params.size(); ++i) {
        int index = static_cast<int>(i + 1);
        if (params[i].integer)
            NV_TRY(st.bind(index, *params[i].integer));
        else
            NV_TRY(st.bind(index, params[i].text));
    }
    return {};
}

// The first `limit` ideas that pass `where`, in listing order, from a pass over
// their sort keys only: the texts are read for the ideas kept, not for all. The
// two reads share one snapshot of the store.
Result<std::vector<Memory>> first_in_listing_order(Database& db, const std::string& where,
                                                   const std::vector<Param>& params, uint64_t limit) {
    struct Key {
        int64_t seq;
        bool pinned;
        std::string updated_at;
    };
    return in_read_snapshot(db, [&]() -> Result<std::vector<Memory>> {
        std::string sql = "SELECT m.seq, m.status = 'pinned', m.updated_at FROM memories m NOT INDEXED WHERE ";
        sql += where;
        NV_TRY_ASSIGN(Statement keys, db.prepare(sql));
        NV_TRY(bind_params(keys, params));
        std::vector<Key> found;
        for (;;) {
            NV_TRY_ASSIGN(bool row, keys.step());
            if (!row) break;
            NV_TRY_ASSIGN(int64_t seq, keys.get_int(0));
            NV_TRY_ASSIGN(int64_t pinned, keys.get_int(1));
            NV_TRY_ASSIGN(std::string updated_at, keys.get_text(2));
            found.push_back({seq, pinned != 0, std::move(updated_at)});
        }
        // The order of in_listing_order: table order, then a stable sort.
        const std::vector<uint32_t> order = listing_positions(
            found.size(), limit, [&](uint32_t i) { return found[i].pinned; },
            [&](uint32_t i) -> const std::string& { return found[i].updated_at; });
        std::vector<int64_t> seqs;
        seqs.reserve(order.size());
        for (uint32_t at : order) seqs.push_back(found[at].seq);
        return memories_at(db, seqs);
    });
}

}  // namespace

std::vector<std::string> fts_terms(std::string_view text, size_t max_terms) {
    std::vector<std::string> terms;
    std::string word;
    size_t word_chars = 0;
    auto finish_word = [&] {
        if (word_chars >= 2 && terms.size() < max_terms) {
            std::string term = "\"";
            term.append(to_lower_full(word)).append("\"*");
            terms.push_back(std::move(term));
        }
        word.clear();
        word_chars = 0;
    };
    size_t i = 0;
    while (i < text.size() && terms.size() < max_terms) {
        char32_t c = next_code_point(text, i);
        if (is_word_char(c)) {
            append_utf8(word, c);
            ++word_chars;
        } else if (word_chars > 0 && is_combining_mark(c)) {
            append_utf8(word, c);  // part of the character before it, not one more
        } else {
            finish_word();
        }
    }
    finish_word();
    return terms;
}

std::string renumber_placeholder(std::string_view condition, size_t n) {
    std::string out;
    std::string number = "?";
    number += std::to_string(n);
    size_t start = 0;
    for (size_t at; (at = condition.find("?N", start)) != std::string_view::npos; start = at + 2)
        out.append(condition.substr(start, at - start)).append(number);
    out.append(condition.substr(start));
    return out;
}

Result<std::vector<Memory>> memories_at(Database& db, const std::vector<int64_t>& seqs) {
    NV_TRY_ASSIGN(Statement one, db.prepare("SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM " WHERE m.seq = ?1"));
    std::vector<Memory> out;
    out.reserve(seqs.size());
    for (int64_t seq : seqs) {
        NV_TRY(one.bind(1, seq));
        NV_TRY_ASSIGN(bool row, one.step());
        if (!row) return no_rows_error();
        NV_TRY_ASSIGN(Memory m, memory_from_row(one));
        out.push_back(std::move(m));
        one.reset();
    }
    return out;
}

std::vector<uint32_t> listing_order(const std::vector<char>& pinned, const std::vector<std::string_view>& updated_at,
                                    uint64_t limit) {
    return listing_positions(
        pinned.size(), limit, [&](uint32_t i) { return pinned[i] != 0; },
        [&](uint32_t i) { return updated_at[i]; });
}

Result<ListedIdeaPlaces> listed_idea_parts(Database& db, uint64_t limit, size_t part_bytes,
                                           const std::function<void(IdeaTextPart)>& take) {
    // The listing keys of every row, the change times one after another.
    struct Key {
        int64_t seq;
        bool pinned;
        size_t changed_at, changed_size;
        PartPlace place;
    };
    // Where a row's texts lie in its part's buffer.
    struct Row {
        bool has_topic;
        size_t at[5];  // name, description, body, topic, end
    };
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT m.seq, m.status = 'pinned', m.updated_at, m.name, m.description,"
                                           " m.body, m.topic FROM memories m NOT INDEXED WHERE " NOVERRA_LISTED_WHERE));
    std::vector<Key> keys;
    std::string changed;
    auto held = std::make_unique<std::string>();
    std::vector<Row> rows;
    uint32_t part = 0;
    auto hand_over = [&] {
        IdeaTextPart out;
        out.texts.reserve(rows.size());
        const std::string_view text = *held;
        for (const Row& r : rows) {
            auto field = [&](size_t k) { return text.substr(r.at[k], r.at[k + 1] - r.at[k]); };
            out.texts.push_back(
                {field(0), field(1), field(2), r.has_topic ? std::optional<std::string_view>(field(3)) : std::nullopt});
        }
        out.held = std::move(held);
        held = std::make_unique<std::string>();
        rows.clear();
        ++part;
        take(std::move(out));
    };
    for (;;) {
        NV_TRY_ASSIGN(bool more, st.step());
        if (!more) break;
        Key k{};
        NV_TRY_ASSIGN(k.seq, st.get_int(0));
        NV_TRY_ASSIGN(int64_t pinned, st.get_int(1));
        k.pinned = pinned != 0;
        NV_TRY_ASSIGN(std::string_view updated_at, st.get_text_view(2));
        k.changed_at = changed.size();
        k.changed_size = updated_at.size();
        changed.append(updated_at);
        k.place = {part, static_cast<uint32_t>(rows.size())};
        Row r{};
        r.has_topic = !st.is_null(6);
        for (int col = 3; col <= 6; ++col) {
            r.at[col - 3] = held->size();
            if (col == 6 && !r.has_topic) continue;
            NV_TRY_ASSIGN(std::string_view text, st.get_text_view(col));
            held->append(text);
        }
        r.at[4] = held->size();
        rows.push_back(r);
        keys.push_back(k);
        if (held->size() >= part_bytes) hand_over();
    }
    if (!rows.empty()) hand_over();
    const std::vector<uint32_t> order = listing_positions(
        keys.size(), limit, [&](uint32_t i) { return keys[i].pinned; },
        [&](uint32_t i) { return std::string_view(changed).substr(keys[i].changed_at, keys[i].changed_size); });
    ListedIdeaPlaces out;
    out.seqs.reserve(order.size());
    out.places.reserve(order.size());
    for (uint32_t i : order) {
        out.seqs.push_back(keys[i].seq);
        out.places.push_back(keys[i].place);
    }
    return out;
}

Result<ListedIdeaTexts> listed_idea_texts(Database& db, uint64_t limit) {
    IdeaTextPart whole;  // read in one part
    NV_TRY_ASSIGN(ListedIdeaPlaces listed,
                  listed_idea_parts(db, limit, SIZE_MAX, [&](IdeaTextPart part) { whole = std::move(part); }));
    ListedIdeaTexts out;
    out.texts.reserve(listed.places.size());
    for (const PartPlace& p : listed.places) out.texts.push_back(whole.texts[p.at]);
    out.seqs = std::move(listed.seqs);
    out.held = std::move(whole.held);
    return out;
}

Result<std::optional<std::vector<int64_t>>> full_text_match_seqs(Database& db, std::string_view query,
                                                                 uint64_t limit) {
    std::vector<std::string> terms = fts_terms(query, MAX_SEARCH_TERMS);
    if (terms.empty()) return std::optional<std::vector<int64_t>>{};
    // The conditions and order of query_memories' full-text list; only the row
    // numbers go through SQLite's sort, not whole rows.
    std::string sql =
        "SELECT m.seq FROM memories_fts JOIN memories m ON m.seq = memories_fts.rowid\n"
        "WHERE " NOVERRA_LISTED_WHERE " AND memories_fts MATCH ?1\n"
        "ORDER BY bm25(memories_fts, 6.0, 3.0, 1.0) LIMIT ";
    sql += std::to_string(std::min(limit, MEMORY_LIST_MAX_LIMIT));
    NV_TRY_ASSIGN(Statement st, db.prepare(sql));
    NV_TRY(st.bind(1, join(terms, " OR ")));
    std::vector<int64_t> seqs;
    for (;;) {
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        NV_TRY_ASSIGN(int64_t seq, st.get_int(0));
        seqs.push_back(seq);
    }
    return std::optional<std::vector<int64_t>>{std::move(seqs)};
}

Result<std::vector<Memory>> query_memories(Database& db, const MemoryFilter& filter) {
    std::vector<std::string> conditions{"m.hidden_status IS NULL"};
    std::vector<Param> params;
    auto add = [&](std::string_view condition, Param value) {
        params.push_back(std::move(value));
        conditions.push_back(renumber_placeholder(condition, params.size()));
    };

    std::string status = filter.status.value_or("active");
    if (status == "active")
        add("m.status != ?N", {"archived"});
    else if (status != "all")
        add("m.status = ?N", {status});
    if (filter.project_id) add("m.project_id = ?N", {{}, filter.project_id});
    if (filter.scope) add("m.scope = ?N", {*filter.scope});
    if (filter.type) add("m.type = ?N", {*filter.type});

    uint64_t limit = std::min(filter.limit.value_or(MEMORY_LIST_DEFAULT_LIMIT), MEMORY_LIST_MAX_LIMIT);

    bool full_text = false;
    if (filter.query) {
        std::vector<std::string> terms = fts_terms(*filter.query, MAX_SEARCH_TERMS);
        if (!terms.empty()) {
            add("memories_fts MATCH ?N", {join(terms, " OR ")});
            full_text = true;
        }
    }

    std::string where = join(conditions, " AND ");
    // With no condition an index could serve, the ideas come from one pass over
    // the table and are ordered here: SQLite's sort of whole rows costs more than
    // reading them. Its sort keeps rows of equal keys in the order they came in,
    // table order on such a pass, and so does the sort here.
    const bool table_pass = !full_text && !filter.project_id && !filter.scope && !filter.type;
    // A shorter list reads the sort keys first and then only the rows it keeps.
    if (table_pass && limit < MEMORY_LIST_MAX_LIMIT) return first_in_listing_order(db, where, params, limit);

    // Only numbers go into the text; every value from the filter is bound.
    std::string sql;
    if (full_text)
        sql = "SELECT " NOVERRA_MEMORY_COLUMNS " FROM memories_fts JOIN memories m ON m.seq = memories_fts.rowid\n"
              "LEFT JOIN projects p ON p.id = m.project_id WHERE " +
              where + "\nORDER BY bm25(memories_fts, 6.0, 3.0, 1.0) LIMIT " + std::to_string(limit);
    else if (table_pass)
        sql = "SELECT " NOVERRA_MEMORY_COLUMNS " FROM memories m NOT INDEXED LEFT JOIN projects p ON p.id = m.project_id"
              " WHERE " + where;
    else
        sql = "SELECT " NOVERRA_MEMORY_COLUMNS NOVERRA_MEMORY_FROM " WHERE " + where +
              "\nORDER BY m.status = 'pinned' DESC, m.updated_at DESC LIMIT " + std::to_string(limit);

    NV_TRY_ASSIGN(Statement st, db.prepare(sql));
    NV_TRY(bind_params(st, params));
    if (!table_pass) return collect_memories(st);
    // The longest list keeps about every row: one pass reads them all.
    NV_TRY_ASSIGN(std::vector<Memory> rows, collect_memories(st));
    return in_listing_order(std::move(rows), limit);
}

}  // namespace noverra
