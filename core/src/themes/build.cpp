#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

#include "noverra/text.hpp"
#include "noverra/themes.hpp"
#include "themes/tokens.hpp"

namespace noverra {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

// Per-word counts of one call, indexed by word id.
struct Tallies {
    std::vector<int64_t> mid;           // mid-sentence occurrences
    std::vector<int64_t> capital;       // ... whose first character is upper-case
    std::vector<int64_t> first_origin;  // the first origin key seen with the word, -1 for none
    std::vector<char> many_origins;     // a second, different origin key was seen
    std::vector<int64_t> df;            // ideas whose word set holds the word
    // Per word id, each capitalised mid-sentence form as written with its count;
    // a word has few forms, so a short list searched in order does.
    std::vector<std::vector<std::pair<std::string, int64_t>>> forms;
    // Every adjacency as (first << 32 | second); only the few pairs of two
    // candidates are counted, once the candidates are known.
    std::vector<uint64_t> adjacent;

    void fit(size_t n) {
        if (mid.size() >= n) return;
        mid.resize(n, 0);
        capital.resize(n, 0);
        first_origin.resize(n, -1);
        many_origins.resize(n, 0);
        df.resize(n, 0);
        forms.resize(n);
    }

    void count_form(uint32_t id, std::string_view raw) {
        for (auto& [form, count] : forms[id])
            if (form == raw) {
                ++count;
                return;
            }
        forms[id].emplace_back(raw, 1);
    }

    // The written forms of the words `wanted` marks, by word, for `display_form`.
    WrittenForms written_forms(const words::Vocabulary& vocab, const std::vector<char>& wanted) const {
        WrittenForms out;
        for (uint32_t id = 0; id < forms.size(); ++id) {
            if (forms[id].empty() || !wanted[id]) continue;
            auto& counts = out[vocab.text(id)];
            for (const auto& [form, count] : forms[id]) counts.emplace(form, count);
        }
        return out;
    }
};

// One alternative spelling set of a candidate's word: the word and its simple plural.
struct WordChoice {
    int64_t word = -1;
    int64_t plural = -1;
};

struct Candidate {
    std::string name;
    bool topic = false;
    std::vector<WordChoice> words;
};

std::vector<uint32_t> merge_union(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<uint32_t> out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

std::vector<uint32_t> merge_intersection(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    std::vector<uint32_t> out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

const std::vector<uint32_t>& postings_of(const std::unordered_map<uint32_t, std::vector<uint32_t>>& postings,
                                         int64_t id) {
    static const std::vector<uint32_t> none;
    if (id < 0) return none;
    auto it = postings.find(static_cast<uint32_t>(id));
    return it == postings.end() ? none : it->second;
}

// The positions of the ideas that belong to a candidate, ascending: ideas that
// carry the topic (ASCII case ignored), and ideas holding every word of the
// candidate, or its plural with a final "s".
std::vector<uint32_t> theme_member_ids(const Candidate& c,
                                       const std::unordered_map<uint32_t, std::vector<uint32_t>>& postings,
                                       const std::unordered_map<std::string, std::vector<uint32_t>>& by_topic) {
    std::vector<uint32_t> by_words;
    bool first = true;
    for (const auto& w : c.words) {
        auto holders = merge_union(postings_of(postings, w.word), postings_of(postings, w.plural));
        by_words = first ? std::move(holders) : merge_intersection(by_words, holders);
        first = false;
        if (by_words.empty()) break;
    }
    if (!c.topic) return by_words;
    auto it = by_topic.find(ascii_lower(c.name));
    if (it == by_topic.end()) return by_words;
    return merge_union(by_words, it->second);
}

}  // namespace

std::string display_form(const WrittenForms& forms, const std::string& word) {
    auto it = forms.find(word);
    if (it == forms.end() || it->second.empty()) return word;
    const std::string* best = nullptr;
    int64_t best_count = 0;
    for (const auto& [form, count] : it->second) {
        if (!best || count > best_count || (count == best_count && form < *best)) {
            best = &form;
            best_count = count;
        }
    }
    return *best;
}

Result<std::vector<Theme>> build_themes(Database& db, const std::vector<Memory>& ideas) {
    const size_t n = ideas.size();
    if (n == 0) return std::vector<Theme>{};

    words::Vocabulary vocab;
    words::WordSets sets;
    words::reserve_sets(sets, ideas, true);
    words::SetBuilder set(vocab, sets);
    Tallies tally;
    tally.adjacent.reserve(sets.ids.capacity());
    std::unordered_map<std::string_view, int64_t> origin_ids;
    std::string scratch;

    for (size_t i = 0; i < n; ++i) {
        const Memory& m = ideas[i];
        const std::string& origin = m.origin_session ? *m.origin_session : m.id;
        int64_t oid = origin_ids.emplace(origin, static_cast<int64_t>(origin_ids.size())).first->second;

        // One pass per text feeds both the word set and the tallies.
        auto scan = [&](const std::string& text, bool tallied) {
            bool first = true;
            std::optional<uint32_t> prev;
            words::for_each_token(text, scratch, [&](const words::Token& t) {
                bool sentence_start = first || t.after_stop;
                first = false;
                if (t.size < 3) {
                    prev.reset();
                    return;
                }
                uint32_t id = vocab.intern(t);
                tally.fit(vocab.size());
                const uint8_t flags = vocab.flags(id);
                if (flags & words::Vocabulary::SET_WORD) set.add(id);
                if (!tallied) return;
                if (!(flags & words::Vocabulary::TALLY_WORD)) {
                    prev.reset();
                    return;
                }
                if (!sentence_start) {
                    ++tally.mid[id];
                    size_t at = 0;
                    if (words::is_upper(next_code_point(t.raw, at))) {
                        ++tally.capital[id];
                        tally.count_form(id, t.raw);
                    }
                }
                if (prev) tally.adjacent.push_back((static_cast<uint64_t>(*prev) << 32) | id);
                prev = id;
            });
        };
        // Only texts holding a blank are read for capitalisation and adjacency.
        scan(m.name, m.name.find(' ') != std::string::npos);
        scan(m.description, m.description.find(' ') != std::string::npos);
        scan(m.body, m.body.find(' ') != std::string::npos);
        if (m.topic) scan(*m.topic, false);
        set.finish();

        for (const uint32_t* w = sets.begin(i); w != sets.end(i); ++w) {
            uint32_t id = *w;
            ++tally.df[id];
            if (tally.first_origin[id] < 0)
                tally.first_origin[id] = oid;
            else if (tally.first_origin[id] != oid)
                tally.many_origins[id] = 1;
        }
    }

    // Topics of the projects, then of the ideas; duplicates are dropped later.
    std::vector<std::string> topics;
    {
        NV_TRY_ASSIGN(Statement st, db.prepare("SELECT DISTINCT topic FROM project_topics"));
        for (;;) {
            NV_TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            NV_TRY_ASSIGN(std::string topic, st.get_text(0));
            topics.push_back(to_lower_full(topic));
        }
    }
    for (const auto& m : ideas)
        if (m.topic) topics.push_back(to_lower_full(*m.topic));

    // Word candidates: capitalised in at least half of their mid-sentence uses,
    // from at least two chats, neither rare nor common.
    const auto cap = static_cast<int64_t>(std::max(std::ceil(0.3 * static_cast<double>(n)), 3.0));
    std::vector<char> is_candidate(vocab.size(), 0);
    std::vector<uint32_t> word_candidates;
    for (uint32_t id = 0; id < tally.mid.size(); ++id) {
        int64_t mid = tally.mid[id];
        if (mid < 2 || 2 * tally.capital[id] < mid || !tally.many_origins[id]) continue;
        if (tally.df[id] < 3 || tally.df[id] > cap) continue;
        is_candidate[id] = 1;
        word_candidates.push_back(id);
    }
    std::sort(word_candidates.begin(), word_candidates.end(),
              [&](uint32_t a, uint32_t b) { return vocab.text(a) < vocab.text(b); });

    // Phrases: two candidates that mostly stand together, strongest pairs first.
    struct Pair {
        int64_t count;
        uint32_t first, second;
    };
    std::vector<uint64_t> keys;
    for (uint64_t key : tally.adjacent) {
        auto p = static_cast<uint32_t>(key >> 32);
        auto w = static_cast<uint32_t>(key & 0xffffffffu);
        if (p != w && is_candidate[p] && is_candidate[w]) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<Pair> pairs;
    for (size_t at = 0; at < keys.size();) {
        size_t end = at;
        while (end < keys.size() && keys[end] == keys[at]) ++end;
        pairs.push_back({static_cast<int64_t>(end - at), static_cast<uint32_t>(keys[at] >> 32),
                         static_cast<uint32_t>(keys[at] & 0xffffffffu)});
        at = end;
    }
    std::sort(pairs.begin(), pairs.end(), [&](const Pair& a, const Pair& b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.first != b.first) return vocab.text(a.first) < vocab.text(b.first);
        return vocab.text(a.second) < vocab.text(b.second);
    });
    // Only candidates are ever named by their written forms.
    const WrittenForms forms = tally.written_forms(vocab, is_candidate);
    std::vector<char> used(vocab.size(), 0);
    std::vector<Candidate> candidates;
    auto choice = [&](const std::string& w) { return WordChoice{vocab.find(w), vocab.find(w + "s")}; };
    for (const auto& t : topics) {
        Candidate c;
        c.name = t;
        c.topic = true;
        for (const auto& w : word_set(t)) c.words.push_back(choice(w));
        candidates.push_back(std::move(c));
    }
    for (const auto& pr : pairs) {
        if (used[pr.first] || used[pr.second]) continue;
        int64_t m = std::min(tally.mid[pr.first], tally.mid[pr.second]);
        if (10 * pr.count < 7 * m) continue;
        used[pr.first] = used[pr.second] = 1;
        Candidate c;
        c.name = display_form(forms, vocab.text(pr.first)) + " " + display_form(forms, vocab.text(pr.second));
        c.words = {{pr.first, vocab.find(vocab.text(pr.first) + "s")}, {pr.second, vocab.find(vocab.text(pr.second) + "s")}};
        candidates.push_back(std::move(c));
    }
    for (uint32_t id : word_candidates) {
        if (used[id]) continue;
        Candidate c;
        c.name = display_form(forms, vocab.text(id));
        c.words = {{id, vocab.find(vocab.text(id) + "s")}};
        candidates.push_back(std::move(c));
    }

    // The first candidate of each lower-cased name wins, even when it ends up
    // without members.
    std::unordered_set<std::string> taken;
    std::vector<const Candidate*> kept;
    std::vector<char> needed(vocab.size(), 0);
    for (const auto& c : candidates) {
        if (!taken.insert(to_lower_full(c.name)).second) continue;
        if (c.topic && c.words.empty()) continue;
        kept.push_back(&c);
        for (const auto& w : c.words) {
            if (w.word >= 0) needed[static_cast<size_t>(w.word)] = 1;
            if (w.plural >= 0) needed[static_cast<size_t>(w.plural)] = 1;
        }
    }

    std::unordered_map<uint32_t, std::vector<uint32_t>> postings;
    for (uint32_t i = 0; i < n; ++i)
        for (const uint32_t* w = sets.begin(i); w != sets.end(i); ++w)
            if (needed[*w]) postings[*w].push_back(i);
    std::unordered_map<std::string, std::vector<uint32_t>> by_topic;
    for (uint32_t i = 0; i < n; ++i)
        if (ideas[i].topic) by_topic[ascii_lower(*ideas[i].topic)].push_back(i);

    std::vector<Theme> themes;
    for (const Candidate* c : kept) {
        auto members = theme_member_ids(*c, postings, by_topic);
        if (members.empty()) continue;
        Theme t;
        t.name = c->name;
        t.topic = c->topic;
        t.ids.reserve(members.size());
        for (uint32_t i : members) t.ids.push_back(ideas[i].id);
        themes.push_back(std::move(t));
    }
    std::sort(themes.begin(), themes.end(), [](const Theme& a, const Theme& b) {
        if (a.ids.size() != b.ids.size()) return a.ids.size() > b.ids.size();
        if (a.topic != b.topic) return a.topic;
        return a.name < b.name;
    });
    if (themes.size() > MAX_THEMES) themes.resize(MAX_THEMES);
    return themes;
}

}  // namespace noverra
