/*
 * Seeds the two usage tables, a file row and then a daily row under the same path, and works out
 * local dates for such rows.
 */
#include "support/usage_seed.hpp"

#include <gtest/gtest.h>
#include <time.h>

namespace noverra::test {

void seed_usage(Database& db, const UsageSeed& u) {
    // Session "s1" with no file name gives "<dir>/s1.jsonl"; a given name is used as it is and
    // also sets is_sub.
    const std::string path = u.dir + "/" + (u.file.empty() ? u.session + ".jsonl" : u.file);
    // OR IGNORE lets one transcript be seeded again for another day or model.
    ASSERT_TRUE(db.execute("INSERT OR IGNORE INTO usage_files (path, dir, session_id, is_sub, mark, scanned_at) "
                           "VALUES (?1, ?2, ?3, ?4, '1:1', 't')",
                           path, u.dir, u.session, !u.file.empty())
                    .ok());
    ASSERT_TRUE(db.execute("INSERT INTO usage_daily (path, day, model, input, output, cache_write, cache_read, "
                           "calls) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                           path, u.day, u.model, u.input, u.output, u.cache_write, u.cache_read, u.calls)
                    .ok());
}

std::string local_day_before(int n) {
    // Steps back in units of 86400 seconds; the date is then taken in the local zone, so it
    // follows TZ.
    time_t t = time(nullptr) - static_cast<time_t>(n) * 86400;
    tm local{};
    localtime_r(&t, &local);
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

}  // namespace noverra::test
