// Writes a generated Claude Code folder, for trying the import by hand:
//   gen_claude_bench <claude-dir> [transcripts] [small-total-MB] [large-count] [large-MB] [memory-files] [projects]
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/claude_gen.hpp"

// Turns the command line into generator options, writes the folder once and prints what was made.
// A missing folder argument ends with status 2, an exception from the generator with status 1.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s <claude-dir> [transcripts] [small-total-MB] [large-count] [large-MB] [memory-files] "
                     "[projects]\n",
                     argv[0]);
        return 2;
    }
    noverra::bench::ClaudeGenOptions o;
    // The fallback applies only when the argument is absent. Text that is not a number reads as 0,
    // so "abc" for the transcripts asks for none.
    auto arg = [&](int i, uint64_t fallback) { return argc > i ? std::strtoull(argv[i], nullptr, 10) : fallback; };
    o.transcripts = static_cast<int>(arg(2, 40));
    // The shift turns megabytes into bytes: 4 << 20 is 4,194,304.
    o.small_total_bytes = arg(3, 4) << 20;
    o.large_transcripts = static_cast<int>(arg(4, 0));
    o.large_bytes = arg(5, 100) << 20;
    o.memory_files = static_cast<int>(arg(6, 20));
    o.projects = static_cast<int>(arg(7, 8));
    try {
        auto r = noverra::bench::generate_claude_folder(argv[1], o);
        std::printf("%zu folders, %zu transcripts (%.1f MB), %zu memory files, %d files to skip\n", r.folders.size(),
                    r.transcripts.size(), static_cast<double>(r.transcript_bytes) / 1048576.0, r.memory_files.size(),
                    r.skipped_files);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
