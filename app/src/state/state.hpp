// The desktop app's managed state: created once by `run` (or by the test host),
// alive until the process ends, shared by every command and background thread.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noverra/db.hpp"
#include "noverra/error.hpp"

namespace noverra::app {

using Json = nlohmann::ordered_json;

// The folder of the open mnem.db, absolute.
struct DataDir {
    std::filesystem::path path;
};

// The most of mnem.db the shared connection reads through a memory map.
inline constexpr int64_t APP_MMAP_BYTES = int64_t{1} << 30;

// The one shared connection behind a poisonable lock: a body that fails
// abnormally while holding it leaves it poisoned for the rest of the process.
struct Mnem {
    explicit Mnem(Database db_) : db(std::move(db_)) {}
    std::mutex lock;
    Database db;
    // A read-only connection to the same file, opened on first use: the search
    // reads on it and on `db` at once. Used only while `lock` is held.
    Database reader;
    std::atomic<bool> poisoned{false};
};

// A downloaded update waiting to be installed.
struct ReadyUpdate {
    std::string version;
    std::string notes;
    std::optional<std::string> pub_date;
    std::string archive;    // the verified archive's bytes
    std::string signature;  // its signature, checked again before it is installed
};

struct Updates {
    // Held by one update step at a time (the background checker or check_updates).
    std::timed_mutex check_lock;
    std::mutex ready_lock;  // held only while `ready` is read or replaced
    std::optional<ReadyUpdate> ready;
};

struct Runtime;

// Events from the app to the page: `usage-updated`, `plugin-updated`, `update-ready`.
// Any thread may emit; every transport (window, test host) subscribes. A failure to
// deliver is ignored.
class Events {
public:
    using Listener = std::function<void(const std::string& event, const Json& payload)>;
    void subscribe(Listener listener);
    void emit(const std::string& event, const Json& payload) const;

private:
    mutable std::mutex mu_;
    std::vector<Listener> listeners_;
};

// The application handle: the managed state plus the per-start invoke key.
struct AppState {
    AppState(DataDir dir, Database db);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    DataDir data_dir;
    Mnem mnem;
    Updates updates;
    Events events;
    std::string invoke_key;  // 16 random bytes as 20 Z85 characters
    // The threads the commands run on (state/runtime.hpp). Last, so that it is the
    // first to go: queued commands finish while the state they use is still alive.
    std::unique_ptr<Runtime> runtime;
};

// 16 bytes from the system random source, written in Z85.
std::string new_invoke_key();
// Equal keys, in a time that does not depend on where they differ: every transport
// checks the page's key with this.
bool same_key(std::string_view given, std::string_view key);

// The folder of the database file (SQLite's file name of "main"), else `fallback`.
std::filesystem::path derive_data_dir(Database& db, const std::filesystem::path& fallback);

}  // namespace noverra::app
