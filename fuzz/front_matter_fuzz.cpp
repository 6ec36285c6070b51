// A memory file's text, whatever it holds: the reader never fails, and what it
// reads can be written back as a front-matter value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "noverra/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = noverra::parse_memory_file(text, "fuzz_note.md");
    (void)noverra::front_matter_value(parsed.name, false);
    (void)noverra::front_matter_value(parsed.description, true);
    (void)noverra::source_hash_text(text);
    return 0;
}
