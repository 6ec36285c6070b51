// A thin RAII wrapper over SQLite: a connection, prepared statements with
// positional binds, and typed column reads that reject a value of the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "noverra/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace noverra {

// An error carrying SQLite's message and result code for the connection.
Error sqlite_error(sqlite3* db, int code);

class Statement {
public:
    Statement() = default;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binds the parameter ?index (1-based).
    Status bind(int index, std::nullptr_t);
    Status bind(int index, int64_t v);
    Status bind(int index, int v) { return bind(index, static_cast<int64_t>(v)); }
    Status bind(int index, bool v) { return bind(index, static_cast<int64_t>(v ? 1 : 0)); }
    Status bind(int index, double v);
    Status bind(int index, std::string_view v);
    Status bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
    Status bind(int index, const char* v) { return bind(index, std::string_view(v)); }
    template <class T>
    Status bind(int index, const std::optional<T>& v) {
        if (!v) return bind(index, nullptr);
        return bind(index, *v);
    }

    // Binds every value in order to ?1, ?2, ...
    template <class... A>
    Status bind_all(const A&... values) {
        int i = 0;
        Status st;
        ((st.ok() ? (void)(st = bind(++i, values)) : (void)0), ...);
        return st;
    }

    // Advances to the next row: true when a row is available, false when done.
    Result<bool> step();
    // Runs the statement to its end, discarding rows.
    Status run();
    // Makes the statement ready to run again; bindings are kept.
    void reset();
    void clear_bindings();

    int column_count() const;
    bool is_null(int col) const;
    std::string column_name(int col) const;

    // Typed reads of the current row; NULL or another type is an error.
    Result<int64_t> get_int(int col) const;
    Result<double> get_double(int col) const;
    Result<std::string> get_text(int col) const;
    // The same read without a copy: the view lasts until the next step or reset.
    Result<std::string_view> get_text_view(int col) const;
    Result<bool> get_bool(int col) const;
    // The same reads where NULL is an empty optional.
    Result<std::optional<int64_t>> get_opt_int(int col) const;
    Result<std::optional<std::string>> get_opt_text(int col) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    Error type_error(int col, const char* wanted) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

class Database {
public:
    Database() = default;
    explicit Database(sqlite3* db) : db_(db) {}
    Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Database& operator=(Database&& o) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Opens (creating when missing) the SQLite file at `path`, read-write.
    static Result<Database> open(const std::string& path);
    // Opens the existing SQLite file at `path` for reading only.
    static Result<Database> open_read_only(const std::string& path);

    // Runs a batch of statements without parameters.
    Status exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);

    // Prepares, binds and runs a statement that yields no rows of interest.
    template <class... A>
    Status execute(std::string_view sql, const A&... values) {
        NV_TRY_ASSIGN(Statement st, prepare(sql));
        NV_TRY(st.bind_all(values...));
        return st.run();
    }

    // Runs a statement and reads column 0 of its first row with `read`; none when no row.
    template <class... A>
    Result<std::optional<int64_t>> query_int(std::string_view sql, const A&... values) {
        NV_TRY_ASSIGN(Statement st, prepare(sql));
        NV_TRY(st.bind_all(values...));
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) return std::optional<int64_t>{};
        NV_TRY_ASSIGN(int64_t v, st.get_int(0));
        return std::optional<int64_t>{v};
    }
    template <class... A>
    Result<std::optional<std::string>> query_text(std::string_view sql, const A&... values) {
        NV_TRY_ASSIGN(Statement st, prepare(sql));
        NV_TRY(st.bind_all(values...));
        NV_TRY_ASSIGN(bool row, st.step());
        if (!row) return std::optional<std::string>{};
        NV_TRY_ASSIGN(std::string v, st.get_text(0));
        return std::optional<std::string>{std::move(v)};
    }

    int64_t last_insert_rowid() const;
    int64_t changes() const;
    bool in_transaction() const;
    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    static Result<Database> open_with(const std::string& path, int flags);
    sqlite3* db_ = nullptr;
};

// The error for a query that was expected to return a row and returned none.
Error no_rows_error();

}  // namespace noverra
