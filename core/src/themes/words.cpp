/*
 * Cuts text into lower-cased words, drops short words, numbers and stop words, and weighs the rest
 * by how rare they are across a list of ideas. Two paths keep the same rules. The interned path
 * turns words into integer ids through Vocabulary, an open-addressing hash table, collects ids
 * with add_idea_words, then runs compute_weights once the sets are filled. The string path, from
 * word_set and idea_words to word_weights and weight_norm, works on plain strings. Both share
 * is_stop_word and the tokenizer, so a change to a filter or weight in one path must be made in
 * the other too.
 */
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "noverra/text.hpp"
#include "noverra/themes.hpp"
#include "themes/tokens.hpp"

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

// With std::equal_to<>, is_transparent lets find() take a string_view without building a
// std::string for the look-up.
struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StopSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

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
            while (i < text.size()) {
                // Remembers where this code point begins, because next_code_point has moved i past
                // it; a word ends at the first byte of the space that follows it.
                size_t at = i;
                char32_t c = next_code_point(text, i);
                if (is_unicode_space(c)) {
                    end = at;
                    space = true;
                    break;
                }
            }
            // The text ran out inside a word, so the word reaches to the end.
            if (!space) end = i;
            // Two spaces in a row, or the line feed that opens the list, give start == end and add
            // nothing.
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

char32_t decode_at(std::string_view s, size_t& i) { return next_code_point(s, i); }

void lower_into(std::string_view raw, std::string& out) { out = to_lower_full(raw); }

}  // namespace detail

// Superscripts and fractions such as "²" and "½" count through the number categories although they
// are not Alphabetic; "_" and "-" do not count and so end a run.
bool is_alnum(char32_t c) {
    auto u = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    int8_t t = u_charType(u);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

// The slot count must stay a power of two, with mask_ one less, because `hash & mask_` stands in
// for a modulo.
Vocabulary::Vocabulary() : slots_(2048), mask_(2047) {}

// Doubles the table and places the used slots again from their stored high hash bits, so no word
// is rehashed. Words in the table are distinct, so finding an empty slot is enough and nothing is
// compared. Ids do not change, but a slot index taken before the call is no longer valid.
void Vocabulary::grow() {
    std::vector<Slot> slots(slots_.size() * 2);
    size_t mask = slots.size() - 1;
    for (const Slot& slot : slots_) {
        if (!slot.id1) continue;
        size_t at = slot.high & mask;
        while (slots[at].id1) at = (at + 1) & mask;
        slots[at] = slot;
    }
    slots_ = std::move(slots);
    mask_ = mask;
}

// Prepares a token from text that is already lower-cased; it changes no letters itself. The
// token's view points into buf, so buf must outlive it and stay unmodified.
void fold_text(std::string& buf, Token& t) {
    t.plain = false;
    t.size = buf.size();
    // The zero padding lets the two 8-byte loads below stay inside the buffer for a word of any
    // length, even an empty one. For "casa", head[0] holds four letters and four zeros, and
    // head[1] is zero.
    buf.append(16, '\0');
    t.folded = std::string_view(buf.data(), t.size);
    std::memcpy(&t.head[0], buf.data(), 8);
    std::memcpy(&t.head[1], buf.data() + 8, 8);
    t.hash = hash_padded(buf.data(), t.size);
}

// Compares from byte 16 on, the part the two head words do not cover. The size must be at least
// 16, or `t.size - 16` would wrap around.
bool Vocabulary::same_tail(uint32_t id, const Token& t) const {
    const std::string& w = info_[id].text;
    if (!t.plain) return std::memcmp(t.folded.data() + 16, w.data() + 16, t.size - 16) == 0;
    // A plain token is compared as written, without a lowered copy: `| 0x20` turns 'A' (0x41) into
    // 'a' (0x61) and leaves lower-case letters and digits as they are, since they already have
    // that bit.
    for (size_t k = 16; k < t.size; ++k)
        if (static_cast<char>(t.raw[k] | 0x20) != w[k]) return false;
    return true;
}

// Works out the facts about a new word once, so that later sightings need just its flags. `at`
// must be the empty slot where the probe for this token stopped.
uint32_t Vocabulary::insert(const Token& t, uint32_t high, size_t at) {
    std::string buf;
    std::string_view lowered = t.lowered(buf);
    WordInfo w;
    w.text.assign(lowered);
    w.chars = static_cast<uint32_t>(count_chars(lowered));
    w.digits_only = std::all_of(lowered.begin(), lowered.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    w.stop = is_stop_word(lowered);
    w.suggestion_stop = is_suggestion_stop_word(lowered);
    auto flags = static_cast<uint8_t>((w.set_word() ? SET_WORD : 0) | (w.suggestion_word() ? SUGGESTION_WORD : 0) |
                                      (w.tally_word() ? TALLY_WORD : 0));
    return place(std::move(w), flags, t, high, at);
}

// Appends to info_, flags_ and heads_ together, since all three are indexed by the same id. The
// slot stores id + 1 because 0 marks an empty slot. With 2048 slots, the 1025th word triggers the
// growth to 4096, which is why the slot is written first.
uint32_t Vocabulary::place(WordInfo w, uint8_t flags, const Token& t, uint32_t high, size_t at) {
    auto id = static_cast<uint32_t>(info_.size());
    flags_.push_back(flags);
    info_.push_back(std::move(w));
    heads_.push_back(Head{t.head[0], t.head[1], t.size});
    slots_[at] = Slot{{t.head[0], t.head[1]}, high, id + 1};
    // Half full at most, so that probes stay short.
    if (2 * info_.size() > slots_.size()) grow();
    return id;
}

// Brings a word of another vocabulary into this one and returns its id here, which may differ from
// its id there. Facts and flags are copied, not worked out again.
uint32_t Vocabulary::adopt(const Vocabulary& from, uint32_t id) {
    const Head& h = from.heads_[id];
    Token t;
    t.size = h.size;
    t.head[0] = h.a;
    t.head[1] = h.b;
    const std::string& text = from.info_[id].text;
    if (t.size <= 16) {
        const uint64_t v[2] = {h.a, h.b};
        uint64_t hash = HASH_SEED;
        // Rebuilds the hash from the head words alone, 8 bytes a step: a 10-byte word takes two
        // steps. The result must equal what hash_padded gives for the same text, or the word would
        // be entered twice.
        for (size_t i = 0; i < t.size; i += 8) hash = hash_step(hash, v[i / 8]);
        t.hash = hash_finish(hash, t.size);
    } else {
        // A long word is compared beyond its head, against the token's text.
        t.folded = text;
        std::string padded = text;
        padded.append(8, '\0');
        t.hash = hash_padded(padded.data(), t.size);
    }
    const auto high = static_cast<uint32_t>(t.hash >> 32);
    size_t at = high & mask_;
    // Ends at the word or at the first empty slot, which is where a new word goes. An empty slot
    // exists because the table is at most half full. The high hash bits are checked first to spare
    // most full comparisons.
    while (uint32_t id1 = slots_[at].id1) {
        if (slots_[at].high == high && same(id1 - 1, t)) return id1 - 1;
        at = (at + 1) & mask_;
    }
    return place(from.info_[id], from.flags_[id], t, high, at);
}

// The word must already be lower-cased, as the stored ones are. Nothing is inserted when it is
// missing.
int64_t Vocabulary::find(std::string_view word) const {
    std::string buf(word);
    Token t;
    fold_text(buf, t);
    auto high = static_cast<uint32_t>(t.hash >> 32);
    size_t at = high & mask_;
    while (uint32_t id1 = slots_[at].id1) {
        if (slots_[at].high == high && same(id1 - 1, t)) return id1 - 1;
        at = (at + 1) & mask_;
    }
    return -1;
}


void reserve_sets(WordSets& sets, const std::vector<Memory>& ideas, bool bodies) {
    size_t bytes = 0;
    for (const auto& m : ideas) {
        bytes += m.name.size() + m.description.size() + 2;
        if (bodies) bytes += m.body.size() + (m.topic ? m.topic->size() : 0) + 2;
    }
    // An estimate of one id per four bytes of text: two ideas with 400 bytes counted reserve 102
    // ids. A low guess costs a reallocation, not correctness.
    sets.ids.reserve(bytes / 4 + ideas.size());
    sets.start.reserve(ideas.size() + 1);
}

// Adds one idea as one set. The fields are tokenized separately, so no word can span two of them,
// and finish() runs even when no word qualified.
void add_idea_words(SetBuilder& b, const IdeaText& m, std::string& scratch) {
    Vocabulary& vocab = b.vocab();
    auto add = [&](const Token& t) {
        // Fewer than 3 bytes is fewer than 3 characters: no look-up needed.
        if (t.size < 3) return;
        uint32_t id = vocab.intern(t);
        b.add_if(id, (vocab.flags(id) & Vocabulary::SET_WORD) != 0);
    };
    for_each_token(m.name, scratch, add);
    for_each_token(m.description, scratch, add);
    for_each_token(m.body, scratch, add);
    if (m.topic) for_each_token(*m.topic, scratch, add);
    b.finish();
}

// A word's weight is ln(N / df), where df is the number of sets holding it. With N = 100, a word
// in 5 sets weighs about 3.0, while one in all 100 would weigh 0 and is raised to 0.05, so a set
// of such words still has a norm above zero. An empty set has norm 0.
void compute_weights(WeightedSets& ws) {
    std::vector<uint32_t> df(ws.vocab.size(), 0);
    for (uint32_t id : ws.sets.ids) ++df[id];
    double n = static_cast<double>(std::max<size_t>(ws.sets.size(), 1));
    ws.weight.assign(df.size(), 1.0);
    for (size_t id = 0; id < df.size(); ++id)
        if (df[id] > 0) ws.weight[id] = std::max(std::log(n / static_cast<double>(df[id])), 0.05);
    ws.norm.resize(ws.sets.size());
    for (size_t i = 0; i < ws.sets.size(); ++i) {
        double sum = 0;
        for (const uint32_t* t = ws.sets.begin(i); t != ws.sets.end(i); ++t) sum += ws.weight[*t] * ws.weight[*t];
        ws.norm[i] = std::sqrt(sum);
    }
}

}  // namespace words

// The comparison is exact, so the word must be lower-cased first.
bool is_stop_word(std::string_view word) {
    const auto& s = stop_words();
    return s.find(word) != s.end();
}

WordSet word_set(std::string_view text) {
    WordSet out;
    std::string scratch;
    std::string buf;
    words::for_each_token(text, scratch, [&](const words::Token& t) {
        // A cheap byte test before lower-casing; the character count below is still needed, since
        // "sí" has 3 bytes but 2 characters.
        if (t.size < 3) return;
        std::string_view lowered = t.lowered(buf);
        if (count_chars(lowered) < 3) return;
        // Drops "2024" but keeps "mp3".
        if (std::all_of(lowered.begin(), lowered.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) return;
        if (is_stop_word(lowered)) return;
        out.emplace(lowered);
    });
    return out;
}

// The spaces between the fields keep the last word of one from joining the first word of the next.
WordSet idea_words(const Memory& m) {
    std::string text;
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

// The same formula as compute_weights, keyed by string. Sets hold a word once, so df counts sets
// and not occurrences.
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
        // A word without a weight counts as 1.0, the same default compute_weights gives to words
        // of no set.
        double x = it == weights.end() ? 1.0 : it->second;
        sum += x * x;
    }
    return std::sqrt(sum);
}

}  // namespace noverra
