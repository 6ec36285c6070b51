/*
 * Splits text into lower-cased words, leaves out those that say little and weighs the rest by how
 * rare they are across a collection. The work exists in two forms: sorted vectors of vocabulary
 * ids, and hash sets of strings. In the id form, idea_word_ids fills the vocabulary and returns a
 * sorted set, and compute_weights must run after every set is built, because it sizes its tables
 * from the vocabulary. The string form goes from idea_words through word_set to word_weights and
 * weight_norm, and uses the same formula. The stop word set is the only state shared across calls.
 */
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "noverra/text.hpp"
#include "noverra/themes.hpp"
#include "themes_tokens.hpp"

namespace noverra {

namespace {

// English first, then Spanish. "why" and "how" occur twice; the set collapses them.
const char STOP_WORD_TEXT[] = R"(
the and for with that this from are was were not but you your use used uses using user users usuario
project projects proyecto proyectos what when where which who whom whose why how than then them they
their there these those its into onto over under about above below after before again also always
never only just still even ever each every all any both few more most other some such same own very
can could should would will shall may might must need needs needed want wants wanted make makes made
get gets got give gives take takes put keep keeps let lets say says said see seen show shows know
knows think tell tells ask asks work works worked working does done doing did has have had having been
being here instead without within through while until once twice first second last next new old good
bad real live like way ways thing things time times day days week weeks month year years now today
later soon already yet one two three four five lot lots much many part side kind sort case cases point
points fact facts idea ideas note notes rule rules because since though although whether either
neither nor per via etc check checks written lives open opens main published status review plan local
text copy why how apply applies applying run runs running set sets file files
doesn don isn aren wasn won nothing anything something everything application support library accept
word words
los las del con por para que una uno unos unas como sin sus más mas pero cuando donde porque sobre
entre desde hasta hacia este esta estos estas ese esa esos esas eso esto aquí allí antes después
siempre nunca solo sólo cada todo todos toda todas otro otra otros otras mismo misma muy puede pueden
debe deben hay ser estar tiene tienen hace hacer usa usar uso nuevo nueva primero primera ahora también
días dias semana semanas mes meses año años
)";

// The words a suggestion never compares on (a shorter list of its own).
constexpr std::string_view SUGGESTION_STOP_WORDS[] = {
    "the", "and", "for", "with", "that", "this", "from", "are", "was", "not", "but",
    "you", "your", "use", "los", "las", "del", "con", "por", "para", "que", "una",
    "uno", "como", "sin", "sus", "más", "mas", "user", "usuario", "project", "proyecto"};

using StopSet = std::unordered_set<std::string, words::StringHash, std::equal_to<>>;

// Built once per process on first use (a function-local static is initialised
// under the language's one-time guard) and only read afterwards.
const StopSet& stop_words() {
    static const StopSet set = [] {
        StopSet s;
        std::string_view text = STOP_WORD_TEXT;
        size_t i = 0;
        while (i < text.size()) {
            size_t start = i;
            size_t end = i;
            bool space = false;
            // Reading moves i past each character, so the start of the white space is kept in
            // `at`; otherwise the word would take the space with it.
            while (i < text.size()) {
                size_t at = i;
                char32_t c = next_code_point(text, i);
                if (is_unicode_space(c)) {
                    end = at;
                    space = true;
                    break;
                }
            }
            // A last word that runs to the end of the text has no space to mark its end.
            if (!space) end = i;
            // Two spaces in a row, or the line break that opens the text, give an empty span,
            // which must not become a stop word.
            if (end > start) s.emplace(text.substr(start, end - start));
        }
        return s;
    }();
    return set;
}

bool is_suggestion_stop_word(std::string_view w) {
    for (auto s : SUGGESTION_STOP_WORDS)
        if (s == w) return true;
    return false;
}

}  // namespace

namespace words {

namespace detail {

// Indexed by code value, so a caller must make sure the value is below 128 first.
const bool ASCII_ALNUM[128] = {
    // 0x00-0x2F: controls, blank and punctuation
    false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false,
    false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false,
    false, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false,
    // 0x30-0x3F: digits, then : ; < = > ?
    true, true, true, true, true, true, true, true, true, true, false, false, false, false, false, false,
    // 0x40-0x5F: @, A-Z, [ \ ] ^ _
    false, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true,
    true, true, true, true, true, true, true, true, true, true, true, false, false, false, false, false,
    // 0x60-0x7F: `, a-z, { | } ~ DEL
    false, true, true, true, true, true, true, true, true, true, true, true, true, true, true, true,
    true, true, true, true, true, true, true, true, true, true, true, false, false, false, false, false,
};

char32_t decode_at(std::string_view s, size_t& i) { return next_code_point(s, i); }

// `ascii` must be true only when raw has no byte above 0x7F: the fast path changes A-Z alone and
// would leave a letter such as É in upper case.
void lower_into(std::string_view raw, bool ascii, std::string& buf) {
    if (!ascii) {
        buf = to_lower_full(raw);
        return;
    }
    buf.assign(raw);
    for (char& ch : buf)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
}

}  // namespace detail

// Letters come from the Alphabetic property and numbers from three general categories, so '½'
// counts as well as '7', while '_' does not.
bool is_alnum(char32_t c) {
    auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

// Gives a word its id, adding it on first sight. The word must already be in lower case, since the
// look-up compares exact bytes: "Tema" and "tema" would get two ids. Its length and flags are
// worked out once here and then read through the id.
uint32_t Vocabulary::intern(std::string_view lowered) {
    auto it = ids.find(lowered);
    if (it != ids.end()) return it->second;
    WordInfo w;
    w.text.assign(lowered);
    w.chars = static_cast<uint32_t>(count_chars(lowered));
    w.digits_only = std::all_of(lowered.begin(), lowered.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    w.stop = is_stop_word(lowered);
    w.suggestion_stop = is_suggestion_stop_word(lowered);
    // Taken before the push, so the id is the index of the new entry; ids run from 0 without gaps,
    // which lets weights live in a plain vector.
    auto id = static_cast<uint32_t>(info.size());
    info.push_back(std::move(w));
    ids.emplace(std::string(lowered), id);
    return id;
}

// Never adds a word. The signed 64-bit result has room for every 32-bit id as well as -1 for an
// unknown word.
int64_t Vocabulary::find(std::string_view word) const {
    auto it = ids.find(word);
    return it == ids.end() ? -1 : static_cast<int64_t>(it->second);
}

// Gives a set the form count_shared and contains rely on: ascending, with each id once.
void normalize(IdSet& s) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
}

// Walks both sets in step and moves on the side with the smaller id, so both must be normalized.
// {1, 4, 7} and {4, 5, 7} share 2.
size_t count_shared(const IdSet& a, const IdSet& b) {
    size_t n = 0;
    auto i = a.begin(), j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++n;
            ++i;
            ++j;
        }
    }
    return n;
}

bool contains(const IdSet& s, uint32_t id) { return std::binary_search(s.begin(), s.end(), id); }

IdSet idea_word_ids(Vocabulary& vocab, const Memory& m, std::string& buf) {
    IdSet out;
    auto add = [&](const Token& t) {
        // Fewer than 3 bytes is fewer than 3 characters: no look-up needed.
        if (t.lowered.size() < 3) return;
        // A word that set_word() turns down still takes an id, so the vocabulary can hold more
        // words than the sets do.
        uint32_t id = vocab.intern(t.lowered);
        if (vocab.info[id].set_word()) out.push_back(id);
    };
    // The four fields share one buffer; only ids are kept from it.
    for_each_token(m.name, buf, add);
    for_each_token(m.description, buf, add);
    for_each_token(m.body, buf, add);
    if (m.topic) for_each_token(*m.topic, buf, add);
    // A word found in two fields was pushed twice; compute_weights would count this idea twice for
    // it if the duplicate stayed.
    normalize(out);
    return out;
}

// Euclidean length of the set's weights: 0.3 and 0.4 give 0.5, and an empty set gives 0. Every id
// must have an entry in `weight`, as there is no bounds check.
double norm_of(const std::vector<double>& weight, const IdSet& s) {
    double sum = 0;
    for (uint32_t id : s) sum += weight[id] * weight[id];
    return std::sqrt(sum);
}

void compute_weights(WeightedSets& ws) {
    std::vector<uint32_t> df(ws.vocab.info.size(), 0);
    for (const auto& s : ws.sets)
        for (uint32_t id : s) ++df[id];
    double n = static_cast<double>(std::max<size_t>(ws.sets.size(), 1));
    // Words that are in none of the sets keep the neutral weight 1.0.
    ws.weight.assign(df.size(), 1.0);
    // With 10 sets, a word found in 2 weighs ln(10/2), about 1.61. One found in all 10 would weigh
    // ln(1) = 0, so the floor of 0.05 keeps it counting a little.
    for (size_t id = 0; id < df.size(); ++id)
        if (df[id] > 0) ws.weight[id] = std::max(std::log(n / static_cast<double>(df[id])), 0.05);
    ws.norm.resize(ws.sets.size());
    for (size_t i = 0; i < ws.sets.size(); ++i) ws.norm[i] = norm_of(ws.weight, ws.sets[i]);
}

}  // namespace words

bool is_stop_word(std::string_view word) {
    const auto& s = stop_words();
    return s.find(word) != s.end();
}

WordSet word_set(std::string_view text) {
    WordSet out;
    std::string buf;
    words::for_each_token(text, buf, [&](const words::Token& t) {
        if (t.lowered.size() < 3) return;
        // The byte test above is only a quick filter: "ñu" has 3 bytes but 2 characters and is
        // dropped here.
        if (count_chars(t.lowered) < 3) return;
        // Drops "2024" but keeps "v12", which has a letter.
        if (std::all_of(t.lowered.begin(), t.lowered.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            return;
        if (is_stop_word(t.lowered)) return;
        out.emplace(t.lowered);
    });
    return out;
}

WordSet idea_words(const Memory& m) {
    std::string text;
    // The 3 is for the separating spaces, which keep the last word of one field apart from the
    // first of the next.
    text.reserve(m.name.size() + m.description.size() + m.body.size() + 3 + (m.topic ? m.topic->size() : 0));
    text += m.name;
    text += ' ';
    text += m.description;
    text += ' ';
    text += m.body;
    text += ' ';
    if (m.topic) text += *m.topic;
    return word_set(text);
}

// Same formula and floor as compute_weights, but only words that occur in a set get an entry.
WordWeights word_weights(const std::vector<WordSet>& sets) {
    std::unordered_map<std::string, size_t> df;
    for (const auto& s : sets)
        for (const auto& w : s) ++df[w];
    double n = static_cast<double>(std::max<size_t>(sets.size(), 1));
    WordWeights out;
    out.reserve(df.size());
    for (const auto& [w, count] : df) out.emplace(w, std::max(std::log(n / static_cast<double>(count)), 0.05));
    return out;
}

double weight_norm(const WordWeights& weights, const WordSet& set) {
    double sum = 0;
    for (const auto& w : set) {
        auto it = weights.find(w);
        // A word without an entry counts as 1.0, the weight compute_weights gives to an id in no
        // set.
        double x = it == weights.end() ? 1.0 : it->second;
        sum += x * x;
    }
    return std::sqrt(sum);
}

}  // namespace noverra
