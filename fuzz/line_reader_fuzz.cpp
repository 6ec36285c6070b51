// The streaming line reader over a file of any bytes: every byte is accounted
// for, and no line is longer than the reader's limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "fuzz_support.hpp"
#include "noverra/import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto path = noverra::fuzz::scratch_dir() / "lines.jsonl";
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // A small limit makes the cut-line path reachable with small inputs.
    constexpr size_t kMax = 64;
    auto reader = noverra::LineReader::open(path, kMax);
    if (!reader) std::abort();
    for (;;) {
        auto n = reader->next();
        if (n != noverra::LineReader::Next::line) break;
        if (reader->line().size() > kMax) std::abort();
    }
    if (reader->offset() != size) std::abort();
    return 0;
}
