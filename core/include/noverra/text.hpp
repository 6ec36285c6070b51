// Unicode text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noverra {

bool is_valid_utf8(std::string_view s);
// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view s);
// Full Unicode lower-case mapping (root locale).
std::string to_lower_full(std::string_view s);
// Removes Unicode white space (the White_Space property) at both ends.
std::string trim_unicode(std::string_view s);
bool is_unicode_space(char32_t c);
// Decodes one code point at s[i], advancing i; invalid bytes decode to U+FFFD.
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);
// Number of Unicode scalar values in valid UTF-8 text.
size_t count_chars(std::string_view s);
// The whole text as a signed 64-bit decimal (an optional sign, then digits only);
// none for anything else or a number out of range.
std::optional<int64_t> parse_i64(std::string_view s);
// The parts with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Appends `s` as the inside of a JSON string literal: the quotation mark, the
// backslash and the control characters escaped (\b \t \n \f \r, else \u00xx
// with lower-case digits), every other byte as it is; the UTF-8 is not checked.
void append_json_escaped(std::string& out, std::string_view s);

}  // namespace noverra
