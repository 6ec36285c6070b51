// Tokens and interned words shared by the themes, the ranking and the
// consolidation suggestions. Private to core/src.
//
// Every caller reads up to 5,000 ideas per call, so the text is cut in one pass
// with an ASCII fast path, each lowered token is looked up once in an
// open-addressing table of words, and the word sets of all ideas are kept as
// small integer ids in one flat array.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "noverra/db.hpp"

namespace noverra::words {

// True for a code point with the Alphabetic property or of category Nd, Nl or No.
bool is_alnum(char32_t c);
bool is_upper(char32_t c);

struct Token {
    std::string_view raw;  // the run as written
    // Full Unicode lower-casing of the run on its own, when that is not just the
    // ASCII case bit (then empty and `plain` is set); 16 zero bytes follow it.
    std::string_view folded;
    bool plain = false;   // only ASCII letters and digits: lowered = raw | 0x20
    size_t size = 0;      // bytes of the lowered run
    uint64_t hash = 0;    // hash_padded of the lowered run
    uint64_t head[2] = {0, 0};  // its first 16 bytes, zero-filled
    // The separators before the run hold a line feed, "!", ".", ":" or "?".
    bool after_stop = false;

    // The lowered run; `buf` holds it when it has to be built.
    std::string_view lowered(std::string& buf) const {
        if (!plain) return folded;
        buf.assign(raw);
        for (char& ch : buf) ch = static_cast<char>(ch | 0x20);
        return buf;
    }
};

// Calls sink(const Token&) for each maximal run of alphanumeric characters.
// `scratch` holds the lowered form of runs that are not plain ASCII.
template <class Sink>
void for_each_token(std::string_view text, std::string& scratch, Sink&& sink);

// ---------------------------------------------------------------------------

// Facts about one lower-cased token, worked out once when it is first seen.
struct WordInfo {
    std::string text;
    uint32_t chars = 0;        // Unicode scalar values
    bool digits_only = false;  // only the ASCII digits 0-9
    bool stop = false;         // in the stop-word list of the word sets
    bool suggestion_stop = false;
    // A word of the word sets: at least 3 characters, not digits only, not a stop word.
    bool set_word() const { return chars >= 3 && !digits_only && !stop; }
    // A word of the suggestions: at least 3 characters, not a suggestion stop word.
    bool suggestion_word() const { return chars >= 3 && !suggestion_stop; }
    // A word the themes count: at least 4 characters, not digits only, not a stop word.
    bool tally_word() const { return chars >= 4 && !digits_only && !stop; }
};

// The word hash works on the word's bytes eight at a time, the last group
// filled up with zeros.
inline constexpr uint64_t HASH_SEED = 0x9E3779B97F4A7C15ull;
inline uint64_t hash_step(uint64_t h, uint64_t chunk) {
    h = (h ^ chunk) * 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 31);
}
inline uint64_t hash_finish(uint64_t h, size_t n) {
    h ^= n;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}
// Hash of n bytes followed by at least 8 zero bytes.
inline uint64_t hash_padded(const char* p, size_t n) {
    uint64_t h = HASH_SEED;
    for (size_t i = 0; i < n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        h = hash_step(h, v);
    }
    return hash_finish(h, n);
}

class Vocabulary {
public:
    // Per-word flags, kept apart from the texts so that the hot loops touch one byte.
    enum : uint8_t { SET_WORD = 1, SUGGESTION_WORD = 2, TALLY_WORD = 4 };

    Vocabulary();
    // A token's word id, the word added when new.
    uint32_t intern(const Token& t) {
        const auto high = static_cast<uint32_t>(t.hash >> 32);
        size_t at = high & mask_;
        while (uint32_t id1 = slots_[at].id1) {
            const Slot& slot = slots_[at];
            if (slot.high == high && slot.head[0] == t.head[0] && slot.head[1] == t.head[1]) {
                // Words hold no zero bytes: below 16 bytes the zero-filled head holds them whole.
                if (t.size < 16 || same(id1 - 1, t)) return id1 - 1;
            }
            at = (at + 1) & mask_;
        }
        return insert(t, high, at);
    }
    // The id here of word `id` of another vocabulary, the word added (with the
    // facts worked out there) when new.
    uint32_t adopt(const Vocabulary& from, uint32_t id);
    // The id of a word when it was seen, else -1.
    int64_t find(std::string_view word) const;
    const std::string& text(uint32_t id) const { return info_[id].text; }
    uint8_t flags(uint32_t id) const { return flags_[id]; }
    size_t size() const { return info_.size(); }

private:
    // The first 16 bytes of a word, zero-filled, and its length.
    struct Head {
        uint64_t a = 0, b = 0;
        size_t size = 0;
    };
    bool same(uint32_t id, const Token& t) const {
        const Head& h = heads_[id];
        if (h.size != t.size || h.a != t.head[0] || h.b != t.head[1]) return false;
        return t.size <= 16 || same_tail(id, t);
    }
    bool same_tail(uint32_t id, const Token& t) const;
    uint32_t insert(const Token& t, uint32_t high, size_t at);
    uint32_t place(WordInfo w, uint8_t flags, const Token& t, uint32_t high, size_t at);
    void grow();
    std::vector<WordInfo> info_;
    std::vector<Head> heads_;
    std::vector<uint8_t> flags_;
    // One probe reads one slot: the word's first 16 bytes, the high half of its
    // hash and its id + 1 (0 for an empty slot). Most words are shorter, so a
    // look-up rarely reads further.
    struct Slot {
        uint64_t head[2] = {0, 0};
        uint32_t high = 0;
        uint32_t id1 = 0;
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0;
};

// The distinct words of each idea, in first-seen order, all in one array.
struct WordSets {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> start{0};

    size_t size() const { return start.size() - 1; }
    const uint32_t* begin(size_t i) const { return ids.data() + start[i]; }
    const uint32_t* end(size_t i) const { return ids.data() + start[i + 1]; }
    size_t count(size_t i) const { return start[i + 1] - start[i]; }
};

// Room for the word sets of `ideas` (their whole text, or only names and
// descriptions), so that the array is not moved while it fills: a word takes
// at least 4 bytes of text with its separator.
void reserve_sets(WordSets& sets, const std::vector<Memory>& ideas, bool bodies);

// Appends the sets of ideas one at a time, dropping repeated words.
class SetBuilder {
public:
    SetBuilder(Vocabulary& vocab, WordSets& sets) : vocab_(vocab), sets_(sets) {}
    void add(uint32_t id) { add_if(id, true); }
    // Adds the word when `keep` holds. Neither that nor whether the word is new
    // to the set follows a pattern, so the word is written either way and
    // counted only when it stays: no branch to guess.
    void add_if(uint32_t id, bool keep) {
        if (id >= stamp_.size()) stamp_.resize(vocab_.size() + 1024, 0);
        if (pending_count_ == pending_.size()) pending_.resize(2 * pending_.size() + 64);
        const bool fresh = keep & (stamp_[id] != current_);
        stamp_[id] = fresh ? current_ : stamp_[id];
        pending_[pending_count_] = id;
        pending_count_ += fresh;
    }
    // Closes the current set and starts the next one.
    void finish() {
        sets_.ids.insert(sets_.ids.end(), pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pending_count_));
        sets_.start.push_back(static_cast<uint32_t>(sets_.ids.size()));
        pending_count_ = 0;
        ++current_;
    }
    Vocabulary& vocab() { return vocab_; }

private:
    Vocabulary& vocab_;
    WordSets& sets_;
    std::vector<uint32_t> stamp_;
    uint32_t current_ = 1;
    std::vector<uint32_t> pending_;  // the current set's words, pending_count_ of them
    size_t pending_count_ = 0;
};

// Adds the words of an idea's name, description, body and topic (one set).
void add_idea_words(SetBuilder& b, const IdeaText& m, std::string& scratch);

// Word sets of a list of ideas with the rarity weight of each interned word.
struct WeightedSets {
    Vocabulary vocab;
    WordSets sets;
    std::vector<double> weight;  // by word id; words of no set keep 1.0
    std::vector<double> norm;    // by set
};
// Weights over the sets (N = number of sets, or 1 when there are none), and norms.
void compute_weights(WeightedSets& ws);

// The word sets of the ideas' texts, in their order, and their weights. A long
// list is cut into runs of ideas read on up to `max_threads` threads; the words
// keep the ids one pass in order gives them, so the result is the same
// whatever the number of threads.
void build_weighted_sets(WeightedSets& ws, const std::vector<IdeaText>& ideas, unsigned max_threads);
// The threads a call of the ranking may use on this machine.
unsigned ranking_threads();

// Appends the sets of ideas[first, last) to `part`, with `bytes` their text.
void cut_ideas(WeightedSets& part, const std::vector<IdeaText>& ideas, size_t first, size_t last, size_t bytes);
// The bytes of the ideas' text, with a separator each between the fields.
size_t text_bytes(const std::vector<IdeaText>& ideas);
// The word sets and weights of a list whose idea at place k is idea
// listing[k].at of parts[listing[k].part], each part cut on its own. Only the
// words of the sets come over, and they get their ids in order of first sight
// in the list: the set words' ids keep the order one pass over the list gives
// them, and so every weight, norm and sum of the ranking comes out the same.
void join_listed(WeightedSets& ws, const std::vector<const WeightedSets*>& parts,
                 const std::vector<PartPlace>& listing);

// ---------------------------------------------------------------------------
// Template body

namespace detail {
enum : uint8_t { SEP = 0, WORD = 1, STOP = 2, HIGH = 3 };

// Per byte: an ASCII letter or digit, a separator that ends a sentence, any
// other separator, or the first byte of a multi-byte character.
constexpr std::array<uint8_t, 256> make_class() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c >= 0x80)
            t[c] = HIGH;
        else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            t[c] = WORD;
        else if (c == '\n' || c == '!' || c == '.' || c == ':' || c == '?')
            t[c] = STOP;
        else
            t[c] = SEP;
    }
    return t;
}

inline constexpr std::array<uint8_t, 256> ASCII_CLASS = make_class();

char32_t decode_at(std::string_view s, size_t& i);
void lower_into(std::string_view raw, std::string& out);
}  // namespace detail

// The number of ASCII letters and digits that open the eight bytes at p
// (8 when all are). Little-endian byte order.
inline size_t leading_word_bytes(const unsigned char* p) {
    constexpr uint64_t ONES = 0x0101010101010101ull;
    constexpr uint64_t HIGH_BITS = 0x8080808080808080ull;
    uint64_t v;
    std::memcpy(&v, p, 8);
    // Each byte below 0x80 stays below 0x100 after the additions: no carries.
    const uint64_t ascii = ~v & HIGH_BITS;
    const uint64_t low = v & ~HIGH_BITS;
    const uint64_t folded = low | (0x20 * ONES);
    const uint64_t letter = (folded + (0x80 - 'a') * ONES) & ~(folded + (0x80 - 'z' - 1) * ONES);
    const uint64_t digit = (low + (0x80 - '0') * ONES) & ~(low + (0x80 - '9' - 1) * ONES);
    const uint64_t word = (letter | digit) & ascii;
    const uint64_t other = ~word & HIGH_BITS;
    // No branch on an outcome without a pattern: a stop bit in the last byte
    // stands in for "all eight" and is counted up to 8.
    return static_cast<size_t>(__builtin_ctzll(other | (uint64_t{1} << 63))) / 8 + (other == 0);
}

// Reads the lowered form of a plain ASCII run at p (len bytes, `avail` bytes
// readable from p): its hash and first 16 bytes. Lower-casing is a single bit
// here, as digits carry it already. Little-endian byte order.
inline void fold_plain_run(const unsigned char* p, size_t len, size_t avail, Token& t) {
    constexpr uint64_t CASE_BITS = 0x2020202020202020ull;
    uint64_t h = HASH_SEED;
    size_t off = 0;
    for (; off + 8 <= len; off += 8) {
        uint64_t v;
        std::memcpy(&v, p + off, 8);
        v |= CASE_BITS;
        if (off < 16) t.head[off / 8] = v;
        h = hash_step(h, v);
    }
    if (off < len) {
        const size_t rest = len - off;
        const uint64_t keep = (uint64_t{1} << (8 * rest)) - 1;
        uint64_t v = 0;
        if (avail - off >= 8)
            std::memcpy(&v, p + off, 8);
        else
            std::memcpy(&v, p + off, rest);
        v = (v | CASE_BITS) & keep;
        if (off < 16) t.head[off / 8] = v;
        h = hash_step(h, v);
    }
    t.hash = hash_finish(h, len);
}

// The same for a plain run of fewer than 16 bytes whose 16 bytes from its start
// are v[0] and v[1]. Branch-free, as run lengths follow no pattern.
namespace detail {
// KEEP[8 + b]: the low b bytes of a group of eight (none below 0, all from 8).
constexpr std::array<uint64_t, 32> make_keep() {
    std::array<uint64_t, 32> t{};
    for (int j = 0; j < 32; ++j) {
        int b = j - 8;
        t[j] = b <= 0 ? 0 : b >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * b)) - 1;
    }
    return t;
}
inline constexpr std::array<uint64_t, 32> KEEP = make_keep();
}  // namespace detail

inline void fold_short_run(const uint64_t (&v)[2], size_t len, Token& t) {
    constexpr uint64_t CASE_BITS = 0x2020202020202020ull;
    t.head[0] = (v[0] | CASE_BITS) & detail::KEEP[len + 8];
    t.head[1] = (v[1] | CASE_BITS) & detail::KEEP[len];
    const uint64_t one = hash_step(HASH_SEED, t.head[0]);
    const uint64_t two = hash_step(one, t.head[1]);
    // Chosen by a mask, which the compiler cannot turn back into a branch.
    const uint64_t second = uint64_t{0} - static_cast<uint64_t>(len > 8);
    t.hash = hash_finish(one ^ ((one ^ two) & second), len);
}

// Takes the lowered text in `buf` (padded here) as the token's folded form.
void fold_text(std::string& buf, Token& t);

// ---------------------------------------------------------------------------
// Classifying 64 bytes at once

// One bit per byte of a block of 64, the lowest bit for the first byte.
struct BlockMasks {
    uint64_t word = 0;  // an ASCII letter or digit
    uint64_t high = 0;  // 0x80 or above: a byte of a multi-byte character
    uint64_t stop = 0;  // a line feed, "!", ".", ":" or "?"
};

// The plain form, for any machine.
inline BlockMasks classify_block_portable(const unsigned char* p) {
    BlockMasks m;
    for (unsigned k = 0; k < 64; ++k) {
        const uint8_t c = detail::ASCII_CLASS[p[k]];
        m.word |= uint64_t{c == detail::WORD} << k;
        m.high |= uint64_t{c == detail::HIGH} << k;
        m.stop |= uint64_t{c == detail::STOP} << k;
    }
    return m;
}

#if defined(__SSE2__)
// Sixteen bytes per step. Compares are signed, so bytes from 0x80 up fall
// below every ASCII range here, even with the case bit added.
inline BlockMasks classify_block_sse2(const unsigned char* p) {
    BlockMasks m;
    const __m128i case_bit = _mm_set1_epi8(0x20);
    for (unsigned k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i folded = _mm_or_si128(v, case_bit);
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
        const __m128i stop = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('!'))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')), _mm_cmpeq_epi8(v, _mm_set1_epi8(':'))),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8('?'))));
        const unsigned shift = 16 * k;
        m.word |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(letter, digit)))} << shift;
        m.high |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(v))} << shift;
        m.stop |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(stop))} << shift;
    }
    return m;
}
#endif

inline BlockMasks classify_block(const unsigned char* p) {
#if defined(__SSE2__)
    return classify_block_sse2(p);
#else
    return classify_block_portable(p);
#endif
}

namespace detail {

// Passes on the run of alphanumeric characters that starts at `start` and
// returns the position after it.
template <class Sink>
size_t emit_run(std::string_view text, size_t start, bool after_stop, std::string& scratch, Sink& sink) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = start;
    if constexpr (std::endian::native == std::endian::little) {
        // Most runs are plain words of fewer than 16 bytes, read from 16 bytes at once.
        if (ASCII_CLASS[p[i]] == WORD && i + 16 <= n) {
            uint64_t v[2];
            std::memcpy(v, p + i, 16);
            const size_t first = leading_word_bytes(p + i);
            const size_t second = leading_word_bytes(p + i + 8);
            const size_t len = first + (second & (size_t{0} - static_cast<size_t>(first == 8)));
            // The byte after the run must not open a multi-byte character, which may be a letter.
            if (len < 16 && p[i + len] < 0x80) {
                Token t;
                t.raw = text.substr(start, len);
                t.after_stop = after_stop;
                t.plain = true;
                t.size = len;
                fold_short_run(v, len, t);
                sink(t);
                return i + len;
            }
        }
    }
    bool ascii = true;
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= n) {
            size_t run = leading_word_bytes(p + i);
            i += run;
            if (run < 8) break;
        }
    }
    while (i < n) {
        uint8_t d = ASCII_CLASS[p[i]];
        if (d == WORD) {
            ++i;
            continue;
        }
        if (d != HIGH) break;
        size_t j = i;
        if (!is_alnum(decode_at(text, j))) break;
        ascii = false;
        i = j;
    }
    Token t;
    t.raw = text.substr(start, i - start);
    t.after_stop = after_stop;
    if (ascii && std::endian::native == std::endian::little) {
        t.plain = true;
        t.size = t.raw.size();
        fold_plain_run(p + start, t.size, n - start, t);
    } else {
        lower_into(t.raw, scratch);
        fold_text(scratch, t);
    }
    sink(t);
    return i;
}

}  // namespace detail

// for_each_token with a chosen classifier of 64-byte blocks.
template <BlockMasks (*Classify)(const unsigned char*), class Sink>
void split_tokens(std::string_view text, std::string& scratch, Sink&& sink) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    bool after_stop = false;
    if constexpr (std::endian::native != std::endian::little) {
        // The plain runs' fast forms read words as little-endian numbers.
        while (i < n) {
            uint8_t k = detail::ASCII_CLASS[p[i]];
            if (k == detail::SEP || k == detail::STOP) {
                after_stop |= k == detail::STOP;
                ++i;
                continue;
            }
            size_t j = i;
            if (k == detail::HIGH && !is_alnum(detail::decode_at(text, j))) {
                i = j;
                continue;
            }
            i = detail::emit_run(text, i, after_stop, scratch, sink);
            after_stop = false;
        }
        return;
    }
    // The separators between runs are skipped by their bits, not byte by byte,
    // and a plain run's length is read off the masks. The last bytes are
    // classified from a copy filled up with zeros, which separate.
    alignas(16) unsigned char last[64];
    while (i < n) {
        const size_t base = i;
        BlockMasks m;
        if (n - base >= 64) {
            m = Classify(p + base);
        } else {
            std::memset(last, 0, sizeof last);
            std::memcpy(last, p + base, n - base);
            m = Classify(last);
        }
        const uint64_t opens = m.word | m.high;
        size_t off = 0;  // always below 64 inside the loop
        for (;;) {
            const uint64_t ahead = opens >> off;
            if (ahead == 0) {
                after_stop |= (m.stop >> off) != 0;
                i = std::min(base + 64, n);
                break;
            }
            const auto skip = static_cast<unsigned>(std::countr_zero(ahead));
            after_stop |= ((m.stop >> off) & ((uint64_t{1} << skip) - 1)) != 0;
            off += skip;
            i = base + off;
            if ((m.high >> off) & 1) {
                // A multi-byte character: a letter opens a run, anything else separates.
                size_t j = i;
                if (is_alnum(detail::decode_at(text, j))) {
                    i = detail::emit_run(text, i, after_stop, scratch, sink);
                    after_stop = false;
                } else {
                    i = j;
                }
                break;
            }
            const uint64_t beyond = ~m.word >> off;
            if (beyond == 0) {
                // The run reaches the end of the block: the next block starts
                // with it, unless it fills this one whole.
                if (off == 0) {
                    i = detail::emit_run(text, i, after_stop, scratch, sink);
                    after_stop = false;
                }
                break;
            }
            const auto len = static_cast<size_t>(std::countr_zero(beyond));
            if ((m.high >> (off + len)) & 1) {
                // Followed by a multi-byte character, perhaps a letter: read the long way.
                i = detail::emit_run(text, i, after_stop, scratch, sink);
                after_stop = false;
                break;
            }
            Token t;
            t.raw = text.substr(i, len);
            t.after_stop = after_stop;
            t.plain = true;
            t.size = len;
            if (len < 16 && i + 16 <= n) {
                uint64_t v[2];
                std::memcpy(v, p + i, 16);
                fold_short_run(v, len, t);
            } else {
                fold_plain_run(p + i, len, n - i, t);
            }
            sink(t);
            after_stop = false;
            off += len;
        }
    }
}

template <class Sink>
void for_each_token(std::string_view text, std::string& scratch, Sink&& sink) {
    split_tokens<classify_block>(text, scratch, sink);
}

}  // namespace noverra::words
