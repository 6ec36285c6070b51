#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "noverra/db.hpp"
#include "noverra/platform.hpp"

namespace noverra {

std::filesystem::path data_dir() {
    if (auto v = env_var("NOVERRA_HOME")) return std::filesystem::path(*v);
    if (auto base = app_support_dir()) return *base / "Noverra";
    return std::filesystem::path(".") / "Noverra";
}

Result<int64_t> read_schema_version(Database& db) {
    NV_TRY_ASSIGN(auto v, db.query_int("PRAGMA user_version"));
    return v.value_or(0);
}

namespace {

void sleep_ms(int ms) {
    timespec req{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    timespec rem{};
    // An interrupted sleep resumes for the rest of the time.
    while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
}

// Waits for another process's lock in short slices, up to BUSY_TIMEOUT_MS of
// sleep in all. SQLite's own timeout handler backs off to 100 ms naps after the
// first third of a second: with many processes writing, the lock is free only
// between their commits, and a waiter that looks ten times a second loses it
// to every newcomer until its five seconds are gone. Looking every few
// milliseconds gives each waiter about the same chance as the others.
int busy_wait(void*, int tries) {
    constexpr int kLongestNapMs = 4;
    // Naps of 1, 2, 3 and 4 ms, then 4 ms each: the sleep so far, before this nap.
    const int slept = tries < kLongestNapMs ? tries * (tries + 1) / 2
                                            : 10 + (tries - kLongestNapMs) * kLongestNapMs;
    if (slept >= BUSY_TIMEOUT_MS) return 0;
    sleep_ms(std::min(std::min(tries + 1, kLongestNapMs), BUSY_TIMEOUT_MS - slept));
    return 1;
}

bool is_current(int64_t version) { return static_cast<uint64_t>(version) > SCHEMA_VERSION - 1; }

// Steps 4 and 5 of one attempt: inside the write transaction, run what is missing.
Status migrate_locked(Database& db) {
    NV_TRY_ASSIGN(int64_t version, read_schema_version(db));
    if (is_current(version)) return {};
    for (int64_t v = version; v < SCHEMA_VERSION; ++v) {
        NV_TRY(db.exec(MIGRATIONS[v]));
        NV_TRY(db.exec("PRAGMA user_version = " + std::to_string(v + 1)));
    }
    return {};
}

// One attempt of the migration loop; returns true when the database is ready.
Status migrate_once(Database& db) {
    NV_TRY(db.exec("PRAGMA journal_mode = WAL"));
    NV_TRY_ASSIGN(int64_t version, read_schema_version(db));
    if (is_current(version)) return {};
    NV_TRY(db.exec("BEGIN IMMEDIATE"));
    if (Status st = migrate_locked(db); !st) {
        (void)db.exec("ROLLBACK");
        return st;
    }
    return commit_or_rollback(db);
}

}  // namespace

Status commit_or_rollback(Database& db) {
    Status st = db.exec("COMMIT");
    // A failed COMMIT (a busy database) leaves the transaction open; a retry on that
    // connection would hand out a connection stuck in an uncommitted transaction
    // whose later writes are never saved.
    if (!st && db.in_transaction()) (void)db.exec("ROLLBACK");
    return st;
}

ScopedPragma::ScopedPragma(Database& db, std::string_view name, int64_t value, bool (*keep)(int64_t))
    : db_(db), name_(name) {
    if (db.in_transaction()) return;
    std::string sql = "PRAGMA ";
    sql += name_;
    auto current = db.query_int(sql);
    if (!current || !*current || (keep && keep(**current))) return;
    sql += " = ";
    sql += std::to_string(value);
    if (db.exec(sql)) restore_ = **current;
}

ScopedPragma::~ScopedPragma() {
    if (!restore_) return;
    std::string sql = "PRAGMA ";
    sql += name_;
    sql += " = ";
    sql += std::to_string(*restore_);
    (void)db_.exec(sql);
}

RelaxedSync::RelaxedSync(Database& db) {
    auto mode = db.query_text("PRAGMA journal_mode");
    if (!mode || !*mode || **mode != "wal") return;
    // OFF and NORMAL wait for the disk no more than NORMAL does.
    level_.emplace(db, "synchronous", 1, [](int64_t level) { return level <= 1; });
}

namespace {

// With NOVERRA_SECRETS=db the cloud's token and sync key lie in the database: a
// data folder and a database made then are the user's alone. SQLite gives its
// log and shared-memory files the database file's mode.
Status make_private_store(const std::filesystem::path& dir, bool folder_is_new) {
    std::error_code ec;
    if (folder_is_new) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    if (ec) return Error(ec.message()).context("making " + dir.string() + " private");
    const std::string file = (dir / "mnem.db").string();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return {};
}

}  // namespace

Result<Database> open_database(const std::filesystem::path& dir) {
    std::error_code ec;
    const bool folder_is_new = std::filesystem::create_directories(dir, ec);
    if (ec) return Error(ec.message()).context("creating " + dir.string());
    if (env_var("NOVERRA_SECRETS") == std::optional<std::string>("db")) NV_TRY(make_private_store(dir, folder_is_new));

    NV_TRY_ASSIGN(Database db, Database::open((dir / "mnem.db").string()));
    sqlite3_busy_handler(db.handle(), busy_wait, nullptr);
    NV_TRY(db.exec("PRAGMA foreign_keys = ON"));

    for (int retries = 0;; ) {
        Status st = migrate_once(db);
        if (st) return db;
        int primary = st.error().sqlite_primary();
        if (retries >= MIGRATION_RETRIES || (primary != SQLITE_BUSY && primary != SQLITE_LOCKED))
            return std::move(st).error();
        ++retries;
        sleep_ms(MIGRATION_RETRY_PAUSE_MS);
    }
}

Result<Database> open_mapped_reader(const std::string& file, int64_t mapped_bytes) {
    NV_TRY_ASSIGN(Database reader, Database::open_read_only(file));
    sqlite3_busy_handler(reader.handle(), busy_wait, nullptr);
    std::string map = "PRAGMA mmap_size = ";
    map += std::to_string(mapped_bytes);
    NV_TRY(reader.exec(map));
    return reader;
}

}  // namespace noverra
