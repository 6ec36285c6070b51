// Writes the app's benchmark store (200 projects, 5,000 chats, 5,000 active and 5,000
// discarded ideas, 2,000 shares) into a data folder for the browser benchmarks under
// bench/web, which then start noverra-devhost on it.
//
//   web_store_bench <data folder>
#include <cstdio>
#include <filesystem>

#include "support/app_store.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: web_store_bench <data folder>\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    if (noverra::Status st = noverra::bench::make_app_store(dir); !st) {
        std::fprintf(stderr, "web_store_bench: %s\n", st.error().full_form().c_str());
        return 1;
    }
    return 0;
}
