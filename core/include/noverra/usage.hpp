// Token usage read from Claude Code's transcripts: an incremental scan into the
// usage tables, and the report by day, chat and project built from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "noverra/error.hpp"
#include "noverra/sqlite.hpp"

namespace noverra {

// ---------------------------------------------------------------------------
// Scan

struct UsageScanSummary {
    uint64_t files = 0;    // transcript files found, read or not
    uint64_t changed = 0;  // files whose rows were rewritten by this scan
};

// Reads every transcript under Claude Code's projects folder whose size or
// modification second changed since the last scan, and replaces its rows in
// usage_files and usage_daily. Days are local calendar days at the time of the scan.
Result<UsageScanSummary> scan_usage(Database& db, const std::filesystem::path& projects_dir);

// What the scan keeps of one transcript line that records an answer.
struct UsageLine {
    std::string timestamp;          // as written; the scan checks it
    std::string model;              // "unknown" when the message names none
    std::optional<std::string> id;  // the message id, when it is a string
    uint64_t input = 0, output = 0, cache_write = 0, cache_read = 0;
};

// True when the line names the member "output_tokens" and is one JSON object of
// type "assistant" whose message has a usage, a string timestamp and a model other
// than "<synthetic>"; `out` then holds what it says. Counts that are not
// non-negative integers read as 0; a later duplicate member replaces an earlier one.
bool parse_usage_line(std::string_view line, UsageLine& out);

// ---------------------------------------------------------------------------
// Report

struct UsageTotals {
    int64_t input_new = 0;  // input plus cache writes: the input not read from the cache
    int64_t output = 0;
    int64_t cache_read = 0;
    int64_t calls = 0;
};

struct UsageDay {
    std::string day;  // YYYY-MM-DD
    UsageTotals sums;
    int64_t chats = 0;
};

struct UsageChat {
    std::string id;
    std::string title;
    std::optional<int64_t> project_id;
    std::optional<std::string> project_name;
    std::string first_day;
    std::string last_day;
    UsageTotals sums;
    std::vector<std::string> models;
    bool known = false;
};

struct UsageProject {
    std::optional<int64_t> project_id;
    std::optional<std::string> name;
    UsageTotals sums;
    int64_t chats = 0;
};

struct UsageReport {
    std::optional<std::string> updated_at;
    std::optional<std::string> since;
    UsageTotals totals;
    std::vector<UsageDay> days;
    std::vector<UsageChat> chats;  // at most MAX_USAGE_CHATS, biggest first
    std::vector<UsageProject> projects;
};

inline constexpr size_t MAX_USAGE_CHATS = 500;

// The report over the last `days` local days (0 counts as 1; none means all the time).
Result<UsageReport> build_usage_report(Database& db, std::optional<uint32_t> days);

// Splits at every comma; pieces kept exactly, empty ones included.
std::vector<std::string> split_list(std::string_view text);

// The report's JSON object, keys in the report's field order.
nlohmann::ordered_json to_json(const UsageReport& r);

}  // namespace noverra
