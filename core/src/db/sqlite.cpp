/*
 * Wraps SQLite connections and prepared statements in owning, movable types whose calls return
 * errors as values. Database opens a connection and prepares Statements on it; a Statement is
 * bound, stepped, read by column and reset before it is bound again. Column reads check the stored
 * type instead of letting SQLite convert it, and every SQLite failure passes through sqlite_error.
 */
#include "noverra/sqlite.hpp"

#include <sqlite3.h>

#include "noverra/text.hpp"

namespace noverra {

// Keeps the extended code when it belongs to the one handed in: for code 5 and an extended 261,
// 261 & 0xff is 5, so 261 and the connection's message are used.
Error sqlite_error(sqlite3* db, int code) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    int extended = db ? sqlite3_extended_errcode(db) : code;
    // The connection may report a later code than the one we were handed; keep ours.
    if ((extended & 0xff) != (code & 0xff)) {
        extended = code;
        msg = sqlite3_errstr(code);
    }
    return Error(msg ? msg : "unknown SQLite error", extended);
}

Error no_rows_error() { return Error("Query returned no rows"); }

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // The statement held so far is finalized before the new one is taken over, and o is
        // emptied so that its destructor does not finalize the same one again.
        if (stmt_) sqlite3_finalize(stmt_);
        stmt_ = o.stmt_;
        db_ = o.db_;
        o.stmt_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

static Status bind_check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
    return {};
}

Status Statement::bind(int index, std::nullptr_t) {
    return bind_check(db_, sqlite3_bind_null(stmt_, index));
}
Status Statement::bind(int index, int64_t v) {
    return bind_check(db_, sqlite3_bind_int64(stmt_, index, v));
}
Status Statement::bind(int index, double v) {
    return bind_check(db_, sqlite3_bind_double(stmt_, index, v));
}
Status Statement::bind(int index, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may be gone by the time
    // the statement runs.
    return bind_check(db_, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                               SQLITE_UTF8));
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is built before the reset, while the connection still describes this failure.
    Error e = sqlite_error(db_, rc);
    sqlite3_reset(stmt_);
    return e;
}

// Steps through any rows without reading them, then resets, so the next bind is accepted. On
// failure step() has already reset the statement.
Status Statement::run() {
    for (;;) {
        NV_TRY_ASSIGN(bool row, step());
        if (!row) break;
    }
    sqlite3_reset(stmt_);
    return {};
}

// Bound values survive a reset; clear_bindings is what sets them back to NULL.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::string Statement::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

static const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

Error Statement::type_error(int col, const char* wanted) const {
    return Error("Invalid column type " + std::string(type_name(sqlite3_column_type(stmt_, col))) +
                 " at index: " + std::to_string(col) + ", name: " + column_name(col) + " (expected " +
                 wanted + ")");
}

Result<int64_t> Statement::get_int(int col) const {
    // Without this check SQLite would convert quietly and read the text "abc" as 0.
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return type_error(col, "Integer");
    return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

Result<double> Statement::get_double(int col) const {
    int t = sqlite3_column_type(stmt_, col);
    // Integers are accepted as well, since a whole number may be stored as one.
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(col, "Real");
    return sqlite3_column_double(stmt_, col);
}

// The view points into SQLite's own memory and ends with the next step, reset or finalize;
// get_text makes a copy that lasts.
Result<std::string_view> Statement::get_text_view(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col, "Text");
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    // Asked for after the text, so the length belongs to the UTF-8 form just returned.
    int n = sqlite3_column_bytes(stmt_, col);
    std::string_view s = p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
    if (!is_valid_utf8(s))
        return Error("Invalid UTF-8 text at index: " + std::to_string(col) + ", name: " + column_name(col));
    return s;
}

Result<std::string> Statement::get_text(int col) const {
    NV_TRY_ASSIGN(std::string_view s, get_text_view(col));
    return std::string(s);
}

Result<bool> Statement::get_bool(int col) const {
    NV_TRY_ASSIGN(int64_t v, get_int(col));
    return v != 0;
}

Result<std::optional<int64_t>> Statement::get_opt_int(int col) const {
    // Only NULL becomes an empty optional; a value of another type is still an error.
    if (is_null(col)) return std::optional<int64_t>{};
    NV_TRY_ASSIGN(int64_t v, get_int(col));
    return std::optional<int64_t>{v};
}

Result<std::optional<std::string>> Statement::get_opt_text(int col) const {
    if (is_null(col)) return std::optional<std::string>{};
    NV_TRY_ASSIGN(std::string v, get_text(col));
    return std::optional<std::string>{std::move(v)};
}

// ---- Database ----

Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

Database::~Database() {
    // sqlite3_close_v2 puts off the real close until the last statement is finalized, so a
    // Statement may be destroyed after its Database.
    if (db_) sqlite3_close_v2(db_);
}

Result<Database> Database::open(const std::string& path) {
    return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

Result<Database> Database::open_read_only(const std::string& path) { return open_with(path, SQLITE_OPEN_READONLY); }

namespace {

// SQLite keeps a count of the memory it holds unless told not to, under one
// lock for the whole process that every allocation of every connection takes:
// connections read side by side (the pending count) wait for each other there.
// Nothing here reads that count. It can only be turned off before SQLite starts.
void start_sqlite() {
    // A function-local static runs its initializer once per process, even with several threads
    // opening databases at the same time.
    static const bool started = [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return sqlite3_initialize() == SQLITE_OK;
    }();
    (void)started;
}

}  // namespace

Result<Database> Database::open_with(const std::string& path, int flags) {
    // c_str() would end at the NUL and a different file would be opened.
    if (path.find('\0') != std::string::npos) return Error("path contains a NUL byte", SQLITE_CANTOPEN);
    start_sqlite();
    sqlite3* db = nullptr;
    // With NOMUTEX SQLite does not lock the connection, so two threads must not use one Database
    // or its statements at the same time.
    int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle; it holds the message, so it is read first
        // and closed after.
        Error e = sqlite_error(db, rc);
        sqlite3_close_v2(db);
        return e;
    }
    sqlite3_extended_result_codes(db, 1);
    return Database(db);
}

Status Database::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise. The text may
    // hold several statements; the first failure stops the rest, and earlier ones stay in effect
    // unless a transaction is rolled back.
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    return {};
}

// Compiles the first statement of the text and ignores what follows it. Blank text or a lone
// comment compiles to no statement, which is reported as an error.
Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db_, rc);
    if (!stmt) return Error("empty SQL statement");
    return Statement(stmt, db_);
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
// Rows written by triggers are not counted, so the sync triggers do not disturb the tests in
// ensure_project and add_shares.
int64_t Database::changes() const { return sqlite3_changes64(db_); }
// SQLite turns autocommit off between BEGIN and the matching COMMIT or ROLLBACK.
bool Database::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

}  // namespace noverra
