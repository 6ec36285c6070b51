// Another process's write landing between a look-up and the insert that follows
// it: the window two sessions starting at once race through, made deterministic.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string>
#include <utility>

#include "noverra/sqlite.hpp"

namespace noverra::test {

// While alive, runs `meanwhile` once, the moment `db` prepares its first INSERT
// into `table`, before that insert runs. `meanwhile` writes through another
// connection (the other process).
class BeforeFirstInsert {
public:
    BeforeFirstInsert(Database& db, std::string table, std::function<void()> meanwhile)
        : db_(db), table_(std::move(table)), meanwhile_(std::move(meanwhile)) {
        sqlite3_set_authorizer(db_.handle(), &BeforeFirstInsert::check, this);
    }
    ~BeforeFirstInsert() { sqlite3_set_authorizer(db_.handle(), nullptr, nullptr); }
    BeforeFirstInsert(const BeforeFirstInsert&) = delete;
    BeforeFirstInsert& operator=(const BeforeFirstInsert&) = delete;

    bool ran() const { return ran_; }

private:
    static int check(void* self_ptr, int action, const char* table, const char*, const char*, const char*) {
        auto* self = static_cast<BeforeFirstInsert*>(self_ptr);
        if (action == SQLITE_INSERT && !self->ran_ && table != nullptr && self->table_ == table) {
            self->ran_ = true;
            self->meanwhile_();
        }
        return SQLITE_OK;
    }

    Database& db_;
    std::string table_;
    std::function<void()> meanwhile_;
    bool ran_ = false;
};

}  // namespace noverra::test
