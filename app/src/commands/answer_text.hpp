// The compact JSON text of a command's answer. The page receives every answer as
// this text, and the answers with thousands of ideas spend much of their time in
// it, so it is written in one pass with bulk copies of the runs that need no
// escape. The text is byte for byte what nlohmann's dump(-1, ' ', false, replace)
// writes for the same value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/state.hpp"

namespace noverra::app {

// Appends the compact text of `v` to `out`.
void append_answer_text(std::string& out, const Json& v);
std::string answer_text(const Json& v);

// Appends `s` as a JSON string: quoted, escaped, invalid UTF-8 replaced by U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// Appends `v` in decimal.
void append_json_integer(std::string& out, int64_t v);

// A value that holds answer text written already (a list of thousands of ideas
// written straight from the store's records, without a tree of JSON values in
// between). Only the answer's writer above knows this form: such a value is put
// into an answer and never read or dumped by anything else.
Json prewritten_json(const std::string& text);

}  // namespace noverra::app
