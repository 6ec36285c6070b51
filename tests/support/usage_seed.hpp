// Writes usage records straight into a test store, as the transcript scan would
// have stored them.
#pragma once

#include <cstdint>
#include <string>

#include "noverra/sqlite.hpp"

namespace noverra::test {

struct UsageSeed {
    std::string session;
    std::string day;  // "YYYY-MM-DD"
    int64_t input = 0;
    int64_t output = 0;
    int64_t cache_write = 0;
    int64_t cache_read = 0;
    int64_t calls = 1;
    std::string model = "claude-x";
    std::string dir = "/c/projects/-work-app";
    // The transcript's file name; another than "<session>.jsonl" is a side conversation's.
    std::string file = "";
};

// The file's row (once) and the day's sums for the model; fails the test on error.
void seed_usage(Database& db, const UsageSeed& u);

// The local day `n` days before today, "YYYY-MM-DD".
std::string local_day_before(int n);

}  // namespace noverra::test
