// Reading the store on a few connections beside the caller's: the count of
// waiting changes and the collection of outgoing items split their reads the
// same way.
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "noverra/db.hpp"
#include "sync/internal.hpp"

namespace noverra::sync_detail {

namespace {

// Splits the ideas into `parts` ranges of seq covering every value.
std::vector<SeqRange> idea_ranges(int64_t lowest, int64_t highest, int parts) {
    std::vector<SeqRange> ranges;
    const long double span = static_cast<long double>(highest) - static_cast<long double>(lowest) + 1;
    int64_t from = std::numeric_limits<int64_t>::min();
    for (int i = 1; i <= parts; ++i) {
        const int64_t to = i == parts ? std::numeric_limits<int64_t>::max()
                                      : lowest + static_cast<int64_t>(span * i / parts);
        ranges.push_back(SeqRange{from, to});
        from = to;
    }
    return ranges;
}

}  // namespace

// Each reader walks its part of the store once, so a small page cache does:
// it keeps the inner pages of the b-trees while the leaves stream through it.
// A new process pays for each page of memory it touches first, and mapping the
// file costs more still: the readers' connections are new on every read, and
// so is each page of their mappings, touched once. Sixteen pages hold the inner
// pages of every b-tree a reader walks (the readers read no page twice more
// than with a larger cache); a larger cache only fills fresh memory with leaves
// that are not read again (about 700 page faults more for seven connections at
// 512 KiB).
const int64_t READER_CACHE_KIB = 64;

size_t rows_about(Database& db, const char* highest_rowid_sql) {
    auto rows = db.query_int(highest_rowid_sql);
    if (!rows || !*rows) return 0;
    return static_cast<size_t>(std::clamp<int64_t>(**rows, 0, 1 << 22));
}

Result<Database> open_side_reader(const std::string& file) {
    NV_TRY_ASSIGN(Database reader, open_mapped_reader(file, 0));
    std::string cache = "PRAGMA cache_size = -";
    cache += std::to_string(READER_CACHE_KIB);
    NV_TRY(reader.exec(cache));
    return reader;
}

std::string spread_file(Database& db, const CountSpread& how) {
    const char* file_name = sqlite3_db_filename(db.handle(), "main");
    // A store without a file (in memory) has no second connection, and another
    // connection would not see what the caller's open transaction changed.
    if (how.most_parts <= 0 || !file_name || db.in_transaction()) return {};
    return file_name;
}

Result<std::vector<SeqRange>> idea_parts(Database& db, const CountSpread& how) {
    NV_TRY_ASSIGN(Statement bounds, db.prepare("SELECT min(seq), max(seq) FROM memories"));
    NV_TRY_ASSIGN(bool row, bounds.step());
    if (!row || bounds.is_null(0) || bounds.is_null(1)) return std::vector<SeqRange>{};
    NV_TRY_ASSIGN(int64_t lowest, bounds.get_int(0));
    NV_TRY_ASSIGN(int64_t highest, bounds.get_int(1));
    const long double span = static_cast<long double>(highest) - static_cast<long double>(lowest) + 1;
    const long double parts = std::min<long double>(span / how.ideas_per_part, how.most_parts);
    if (parts < 1) return std::vector<SeqRange>{};
    return idea_ranges(lowest, highest, static_cast<int>(parts));
}

}  // namespace noverra::sync_detail
