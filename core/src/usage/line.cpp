// One transcript line as the usage scan reads it. Transcripts run to hundreds of
// megabytes, so the line is checked against the JSON grammar in one pass without
// building a document: only the handful of members the scan needs are kept.
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "noverra/text.hpp"
#include "noverra/usage.hpp"

namespace noverra {

namespace {

// The members the scan keeps. None stands for any other member and for array elements, whose
// values are checked and then dropped.
enum class Slot : uint8_t { None, Type, Message, Timestamp, Model, Id, Usage, Input, Output, CacheWrite, CacheRead };
// Which object a key sits in, since the same name matters in one place only: "id" counts inside
// the message, not at the top. Arrays and all other objects are Other.
enum class Ctx : uint8_t { Top, Message, Usage, Other };

// One open container. `object` decides which bracket closes it and whether a comma must be
// followed by a key.
struct Frame {
    bool object;
    Ctx ctx;
};

// What the line says so far. A later member of the same name replaces an earlier
// one, as a parsed object would keep it.
struct Facts {
    // The texts themselves go straight into the caller's UsageLine, which may still hold those of
    // an earlier line; these flags tell whether this line supplied them.
    bool is_assistant = false;
    bool message_object = false;
    bool has_usage = false;
    bool has_timestamp = false;
    bool has_model = false;
    bool has_id = false;
    uint64_t counts[4] = {0, 0, 0, 0};  // input, output, cache write, cache read
};

// Byte classes inside a string: 0 plain, 1 quote, 2 backslash, 3 control, 4 not ASCII.
struct StringBytes {
    uint8_t kind[256];
    constexpr StringBytes() : kind{} {
        for (int c = 0; c < 0x20; ++c) kind[c] = 3;
        kind[static_cast<unsigned char>('"')] = 1;
        kind[static_cast<unsigned char>('\\')] = 2;
        for (int c = 0x80; c < 0x100; ++c) kind[c] = 4;
    }
};
constexpr StringBytes STRING_BYTES;

// Skips the run of plain string bytes at p: none of them ends or escapes the
// string, is a control character or starts a multi-byte sequence.
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed comparison: bytes of 0x80 and above count as below 0x20 too.
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmplt_epi8(v, space));
        // One bit per byte with the first byte lowest, so the count of trailing zeros is the
        // offset of the first special byte: mask 0b1000 stops at p + 3.
        int mask = _mm_movemask_epi8(special);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    // The same test on eight bytes without vector instructions. XOR turns a matching byte into
    // zero, and (x - 1) & ~x sets the high bit of a zero byte; `w` itself brings in the bytes of
    // 0x80 and above.
    constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        uint64_t quote_bits = w ^ (ONES * '"');
        uint64_t backslash_bits = w ^ (ONES * '\\');
        uint64_t found = ((quote_bits - ONES) & ~quote_bits) | ((backslash_bits - ONES) & ~backslash_bits) |
                         ((w - ONES * 0x20) & ~w) | w;
        // A borrow can mark a byte next to a real hit, but never without one, so the yes or no for
        // the block is right. The exact place is not, so p stays at the start of the block.
        if (found & HIGHS) break;
        p += 8;
    }
    // May point at a plain byte, when a block held a special one further on or fewer than eight
    // bytes are left; scan_string steps over those one at a time.
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Walks the line with an explicit stack instead of recursion, so deep nesting grows a heap buffer
// and not the call stack. It keeps references to the line, the output, the facts and the stack,
// all of which must outlive it.
class Scanner {
public:
    Scanner(std::string_view line, UsageLine& out, Facts& f, std::vector<Frame>& stack)
        : p_(line.data()), end_(line.data() + line.size()), out_(out), f_(f), stack_(stack) {}

    // True when the whole line is one JSON value with nothing but white space after it.
    bool run() {
        // The stack is reused from line to line, and a scan that failed leaves its open frames
        // behind.
        stack_.clear();
        skip_ws();
        Slot slot = Slot::None;
        for (;;) {
            // A value, for the member `slot` of the innermost container.
            if (p_ == end_) return false;
            char c = *p_;
            if (c == '{' || c == '[') {
                bool object = c == '{';
                ++p_;
                Ctx ctx = Ctx::Other;
                // Only an object at the root becomes Top; in a root array no key is ever matched.
                if (stack_.empty()) {
                    if (object) ctx = Ctx::Top;
                } else {
                    // `slot` still names the member of the enclosing container here, so what an
                    // earlier member of that name said is cleared before the new one is read.
                    replace_member(slot, object);
                    if (object && slot == Slot::Message) ctx = Ctx::Message;
                    else if (object && slot == Slot::Usage) ctx = Ctx::Usage;
                }
                stack_.push_back({object, ctx});
                skip_ws();
                // An empty container is closed at once and counts as a finished value. In any
                // other case the loop goes back to read the first value inside.
                if (p_ < end_ && *p_ == (object ? '}' : ']')) {
                    ++p_;
                    stack_.pop_back();
                } else if (object) {
                    if (!member_key(slot)) return false;
                    continue;
                } else {
                    slot = Slot::None;
                    continue;
                }
            } else if (c == '"') {
                std::string_view raw;
                bool escaped;
                if (!scan_string(raw, escaped)) return false;
                // A string at the root belongs to no member, so there is nothing to record.
                if (!stack_.empty()) string_value(slot, raw, escaped);
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                std::optional<uint64_t> count;
                if (!scan_number(count)) return false;
                if (!stack_.empty()) {
                    replace_member(slot, false);
                    // replace_member has just set the count to 0, and it stays there for a number
                    // without a whole value, such as 1.5 or -3.
                    if (int i = count_index(slot); i >= 0 && count) f_.counts[i] = *count;
                }
            } else if (literal("true") || literal("false") || literal("null")) {
                // These carry nothing to keep but still replace: a null timestamp after a good one
                // leaves the line without a timestamp.
                if (!stack_.empty()) replace_member(slot, false);
            } else {
                return false;
            }
            // After a value: close the containers it ends, or go on to the next member.
            for (;;) {
                skip_ws();
                // The root value has ended, so only the end of the line may follow.
                if (stack_.empty()) return p_ == end_;
                if (p_ == end_) return false;
                Frame top = stack_.back();
                if (*p_ == ',') {
                    ++p_;
                    // After a comma a key or value is required, so the closing bracket in [1,] or
                    // {"a":1,} fails as a trailing comma.
                    skip_ws();
                    if (top.object) {
                        if (!member_key(slot)) return false;
                    } else {
                        slot = Slot::None;
                    }
                    break;
                }
                if (*p_ != (top.object ? '}' : ']')) return false;
                ++p_;
                // Closing a container also ends a value of its parent, so the loop runs again;
                // this is how "}}}" is consumed.
                stack_.pop_back();
            }
        }
    }

private:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Moves forward only on a match. In "nullx" the x is refused afterwards, being neither a comma
    // nor a closing bracket.
    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    // Reads `"key" :` and tells which member of interest follows, if any.
    bool member_key(Slot& slot) {
        if (p_ == end_ || *p_ != '"') return false;
        std::string_view raw;
        bool escaped;
        if (!scan_string(raw, escaped)) return false;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_ws();
        slot = Slot::None;
        Ctx ctx = stack_.back().ctx;
        // Keys of other containers are checked for grammar but not decoded or compared.
        if (ctx == Ctx::Other) return true;
        std::string_view key = raw;
        if (escaped) {
            unescape(raw, key_buf_);
            key = key_buf_;
        }
        if (ctx == Ctx::Top) {
            if (key == "type") slot = Slot::Type;
            else if (key == "message") slot = Slot::Message;
            else if (key == "timestamp") slot = Slot::Timestamp;
        } else if (ctx == Ctx::Message) {
            if (key == "model") slot = Slot::Model;
            else if (key == "id") slot = Slot::Id;
            else if (key == "usage") slot = Slot::Usage;
        } else {
            if (key == "input_tokens") slot = Slot::Input;
            else if (key == "output_tokens") slot = Slot::Output;
            else if (key == "cache_creation_input_tokens") slot = Slot::CacheWrite;
            else if (key == "cache_read_input_tokens") slot = Slot::CacheRead;
        }
        return true;
    }

    // The numbers are positions in Facts::counts and must follow its order; -1 means the slot is
    // no count.
    static int count_index(Slot s) {
        switch (s) {
            case Slot::Input: return 0;
            case Slot::Output: return 1;
            case Slot::CacheWrite: return 2;
            case Slot::CacheRead: return 3;
            default: return -1;
        }
    }

    // The member's new value replaces everything an earlier member of that name said.
    void replace_member(Slot s, bool is_object) {
        switch (s) {
            case Slot::None: break;
            case Slot::Type: f_.is_assistant = false; break;
            case Slot::Timestamp: f_.has_timestamp = false; break;
            case Slot::Model: f_.has_model = false; break;
            case Slot::Id: f_.has_id = false; break;
            case Slot::Message:
                f_.message_object = is_object;
                // Model, id and usage live inside the message, so a second message must not
                // inherit them from the first.
                f_.has_usage = f_.has_model = f_.has_id = false;
                std::memset(f_.counts, 0, sizeof f_.counts);
                break;
            case Slot::Usage:
                // Set for a value of any kind; counts that the new usage does not name stay 0.
                f_.has_usage = true;
                std::memset(f_.counts, 0, sizeof f_.counts);
                break;
            default:
                if (int i = count_index(s); i >= 0) f_.counts[i] = 0;
                break;
        }
    }

    void string_value(Slot s, std::string_view raw, bool escaped) {
        replace_member(s, false);
        std::string* target = nullptr;
        switch (s) {
            case Slot::Type:
                if (escaped) {
                    // The key buffer is free to reuse: the key it held has already been turned
                    // into a slot.
                    unescape(raw, key_buf_);
                    raw = key_buf_;
                }
                f_.is_assistant = raw == "assistant";
                return;
            case Slot::Timestamp: target = &out_.timestamp; f_.has_timestamp = true; break;
            case Slot::Model: target = &out_.model; f_.has_model = true; break;
            case Slot::Id:
                // Created only when absent, so an id string from an earlier line is overwritten in
                // place.
                if (!out_.id) out_.id.emplace();
                target = &*out_.id;
                f_.has_id = true;
                break;
            // A string where a count, message or usage was expected has no text to keep; the reset
            // above was all it needed.
            default: return;
        }
        if (escaped)
            unescape(raw, *target);
        else
            target->assign(raw);
    }

    // Checks one string (quotes, escapes, UTF-8) and gives its text between the quotes.
    bool scan_string(std::string_view& raw, bool& escaped) {
        // On success `raw` is a view into the line with its escapes still in place, and `escaped`
        // tells the caller whether it has to go through unescape.
        ++p_;  // the opening quote
        const char* start = p_;
        escaped = false;
        while (p_ < end_) {
            p_ = skip_plain(p_, end_);
            if (p_ == end_) break;
            unsigned char c = static_cast<unsigned char>(*p_);
            switch (STRING_BYTES.kind[c]) {
                // skip_plain can stop short of a special byte, so plain bytes do arrive here.
                case 0: ++p_; continue;
                case 1:
                    raw = std::string_view(start, static_cast<size_t>(p_ - start));
                    ++p_;
                    return true;
                case 2:
                    escaped = true;
                    if (!scan_escape()) return false;
                    continue;
                case 3: return false;
                default:
                    if (!scan_utf8()) return false;
                    continue;
            }
        }
        // The line ended before the closing quote.
        return false;
    }

    // After a backslash: one of the simple escapes, or \uXXXX with surrogates paired.
    bool scan_escape() {
        ++p_;
        if (p_ == end_) return false;
        char c = *p_++;
        switch (c) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
            case 'u': break;
            default: return false;
        }
        int unit = hex4();
        if (unit < 0) return false;
        // A low surrogate may only come second, so one met here has no partner.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int low = hex4();
            // A failed hex4 gives -1, which the lower bound refuses as well.
            if (low < 0xDC00 || low > 0xDFFF) return false;
        }
        return true;
    }

    // Moves past the four digits only when all are valid: "00e9" gives 233.
    int hex4() {
        if (end_ - p_ < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        p_ += 4;
        return v;
    }

    // One UTF-8 sequence of two to four bytes: no overlong forms, no surrogates, at most U+10FFFF.
    bool scan_utf8() {
        auto byte = [&](size_t i) { return static_cast<unsigned char>(p_[i]); };
        auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
            // The length is tested first, so a sequence cut off by the end of the line is refused
            // without reading beyond it.
            return static_cast<size_t>(end_ - p_) > i && byte(i) >= lo && byte(i) <= hi;
        };
        unsigned char c = byte(0);
        size_t n;
        // C0 and C1 are left out because they could only start overlong forms of ASCII.
        if (c >= 0xC2 && c <= 0xDF) {
            n = cont(1) ? 2 : 0;
        } else if (c == 0xE0) {
            // A second byte below 0xA0 would encode a value that fits in two bytes.
            n = cont(1, 0xA0) && cont(2) ? 3 : 0;
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            n = cont(1) && cont(2) ? 3 : 0;
        } else if (c == 0xED) {
            // ED A0 80 would be U+D800, so the second byte stops at 0x9F.
            n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        } else if (c == 0xF0) {
            // A second byte below 0x90 would encode a value that fits in three bytes.
            n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        } else if (c >= 0xF1 && c <= 0xF3) {
            n = cont(1) && cont(2) && cont(3) ? 4 : 0;
        } else if (c == 0xF4) {
            // F4 90 80 80 would be U+110000, past the last code point.
            n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        } else {
            n = 0;
        }
        p_ += n;
        return n != 0;
    }

    // Decodes a string already checked by scan_string.
    static void unescape(std::string_view raw, std::string& out) {
        // `out` is emptied first, so `raw` must not be a view of it.
        out.clear();
        for (size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c != '\\') {
                out += c;
                continue;
            }
            // There is a byte here in any case, since scan_escape accepted what follows the
            // backslash; the same holds for the hex digits below.
            char e = raw[++i];
            switch (e) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto hex = [&](size_t at) {
                        uint32_t v = 0;
                        for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hex_value(raw[at + k]));
                        return v;
                    };
                    uint32_t cp = hex(i + 1);
                    // Leaves i on the last hex digit; the loop's own step moves past it.
                    i += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // From that last digit the next backslash is at +1, the u at +2 and the
                        // low half's digits at +3, and 6 characters are consumed. D83D and DE00
                        // give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                        uint32_t low = hex(i + 3);
                        i += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: out += e; break;  // " \ /
            }
        }
    }

    // Checks one number; `count` gets its value when it is a non-negative integer
    // that fits in 64 bits (no sign, fraction or exponent).
    bool scan_number(std::optional<uint64_t>& count) {
        bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        if (p_ == end_) return false;
        // Nothing may follow a leading zero but a fraction or exponent: in 012 the scan stops at
        // the 1, which then fails as neither comma nor bracket.
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            return false;
        }
        const char* digits_end = p_;
        bool integer = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            const char* frac = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == frac) return false;
            integer = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            const char* exp = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == exp) return false;
            integer = false;
        }
        count.reset();
        // Still valid JSON, so the scan goes on, only without a count; -0 and 1e3 end here too.
        if (!integer || negative) return true;
        uint64_t v = 0;
        for (const char* d = digits; d < digits_end; ++d) {
            uint64_t digit = static_cast<uint64_t>(*d - '0');
            // Tested before multiplying, so v never wraps. 18446744073709551615 passes; with a
            // last digit of 6 the limit drops to 1844674407370955160, one below v.
            if (v > (UINT64_MAX - digit) / 10) return true;  // too large: read as a float
            v = v * 10 + digit;
        }
        count = v;
        return true;
    }

    // The next unread byte; end_ is one past the last and must not be read.
    const char* p_;
    const char* end_;
    UsageLine& out_;
    Facts& f_;
    std::vector<Frame>& stack_;
    // Holds a decoded key or type value; a view of it lasts only until the next unescape into it.
    std::string key_buf_;
};

}  // namespace

// Returns true only for an assistant line with a message object, usage and a timestamp. On false,
// `out` may already be partly overwritten, so its contents must not be used.
bool parse_usage_line(std::string_view line, UsageLine& out) {
    static constexpr std::string_view NEEDLE = "\"output_tokens\"";
    // A byte search turns away lines without the key before the costlier scan. A hit proves
    // little, as the text may sit anywhere; the scan decides what counts.
    if (line.size() < NEEDLE.size() || !memmem(line.data(), line.size(), NEEDLE.data(), NEEDLE.size())) return false;
    // The top level must be an object: anything else is no answer, parsed or not.
    size_t first = line.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || line[first] != '{') return false;
    // Kept per thread so that its capacity carries over from one line to the next.
    thread_local std::vector<Frame> stack;
    Facts f;
    bool parsed = Scanner(line, out, f, stack).run();
    // A freak line nested millions deep leaves no large buffer behind on a long-lived thread.
    if (stack.capacity() > 4096) std::vector<Frame>().swap(stack);
    if (!parsed) return false;
    if (!f.is_assistant || !f.message_object || !f.has_usage || !f.has_timestamp) return false;
    // out.model may hold the name from an earlier line, or from a message replaced within this
    // one.
    if (!f.has_model) out.model = "unknown";
    if (out.model == "<synthetic>") return false;
    // Without this, the id of an earlier line would be reported for this one.
    if (!f.has_id) out.id.reset();
    out.input = f.counts[0];
    out.output = f.counts[1];
    out.cache_write = f.counts[2];
    out.cache_read = f.counts[3];
    return true;
}

}  // namespace noverra
