// Errors are values: every fallible operation returns a Result<T> holding either
// its value or an Error with a chain of messages, outermost first.
#pragma once

#include <any>
#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace noverra {

struct Error {
    // chain[0] is the outermost message; later entries are the causes beneath it.
    std::vector<std::string> chain;
    // SQLite's extended result code when the innermost cause is a SQLite failure, else 0.
    int sqlite_code = 0;
    // A record a module attaches for its own callers to look up (the cloud's failed request).
    std::any detail;

    Error() = default;
    explicit Error(std::string message, int sqlite_code_ = 0)
        : chain{std::move(message)}, sqlite_code(sqlite_code_) {}

    // The outermost message alone.
    const std::string& short_form() const { return chain.front(); }
    // All messages from the outside in, joined with ": ".
    std::string full_form() const;
    // SQLite's primary result code (SQLITE_BUSY, ...) or 0.
    int sqlite_primary() const { return sqlite_code & 0xff; }

    // Puts a context message on top of this error.
    Error context(std::string message) const& {
        Error e = *this;
        e.chain.insert(e.chain.begin(), std::move(message));
        return e;
    }
    Error context(std::string message) && {
        chain.insert(chain.begin(), std::move(message));
        return std::move(*this);
    }
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    Result context(std::string message) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(message));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { assert(failed_); return error_; }
    Error&& error() && { assert(failed_); return std::move(error_); }

    Result context(std::string message) && {
        if (ok()) return std::move(*this);
        return std::move(error_).context(std::move(message));
    }

private:
    Error error_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace noverra

#define NV_CONCAT_INNER(a, b) a##b
#define NV_CONCAT(a, b) NV_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function, if any.
#define NV_TRY(expr)                                              \
    do {                                                          \
        auto&& nv_try_result_ = (expr);                           \
        if (!nv_try_result_) return std::move(nv_try_result_).error(); \
    } while (0)

// Declares `decl` from the value of `expr`, or returns its error.
#define NV_TRY_ASSIGN(decl, expr) NV_TRY_ASSIGN_IMPL(NV_CONCAT(nv_try_, __LINE__), decl, expr)
#define NV_TRY_ASSIGN_IMPL(tmp, decl, expr)             \
    auto tmp = (expr);                                  \
    if (!tmp) return std::move(tmp).error();            \
    decl = std::move(tmp).value()
