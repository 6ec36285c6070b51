// The streaming line reader over a file of any bytes: every byte is accounted
// for, each line is exactly the file's bytes up to its line feed (or the first
// `max_line` of them, marked cut), and the offset follows the lines.
// The first byte picks the limit, the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string_view>

#include "fuzz_support.hpp"
#include "noverra/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Small limits make the cut-line path reachable with small inputs; the
    // largest size_t is what a reader of whole lines passes.
    static constexpr size_t kLimits[] = {1, 64, noverra::LineReader::BUFFER_SIZE - 1,
                                         std::numeric_limits<size_t>::max()};
    const size_t max_line = kLimits[data[0] % std::size(kLimits)];
    std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);

    static const auto path = noverra::fuzz::scratch_dir() / "lines.jsonl";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(file.data(), static_cast<std::streamsize>(file.size()));
    }
    auto reader = noverra::LineReader::open(path, max_line);
    if (!reader || reader->file_size() != file.size()) std::abort();
    size_t at = 0;
    for (;;) {
        auto n = reader->next();
        if (n == noverra::LineReader::Next::error) std::abort();
        if (n == noverra::LineReader::Next::end) break;
        if (at >= file.size()) std::abort();  // a line past the end of the file
        size_t nl = file.find('\n', at);
        std::string_view whole = file.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        std::string_view line = reader->line();
        if (reader->truncated() != (whole.size() > max_line)) std::abort();
        if (line != whole.substr(0, max_line)) std::abort();
        at = nl == std::string_view::npos ? file.size() : nl + 1;
        if (reader->offset() != at) std::abort();
    }
    if (at != file.size() || reader->offset() != file.size()) std::abort();
    if (reader->next() != noverra::LineReader::Next::end) std::abort();
    return 0;
}
