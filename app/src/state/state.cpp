#include "state/state.hpp"

#include <malloc.h>
#include <sqlite3.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "noverra/text.hpp"
#include "state/runtime.hpp"

namespace noverra::app {

void Events::subscribe(Listener listener) {
    std::lock_guard lk(mu_);
    listeners_.push_back(std::move(listener));
}

void Events::emit(const std::string& event, const Json& payload) const {
    // Listeners run outside the lock, so one may subscribe another or emit again.
    std::vector<Listener> listeners;
    {
        std::lock_guard lk(mu_);
        listeners = listeners_;
    }
    for (const auto& l : listeners) {
        try {
            l(event, payload);
        } catch (...) {
            // A transport that cannot deliver loses this event; the app goes on.
        }
    }
}

namespace {

// The views' answers read thousands of ideas, and their lists and texts take
// megabytes, on every change of the store. By default the allocator hands blocks
// of that size back to the system when freed and asks for fresh pages on the next
// call, and the first touch of each page costs a fault, in a virtual machine
// dearly: more than the answer's own work. Memory freed by one answer is kept for
// the next instead, up to a bound.
void keep_freed_memory() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int MMAP_THRESHOLD = 32 << 20;  // the most glibc accepts
        constexpr int TRIM_THRESHOLD = 64 << 20;
        mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
        mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
    });
#endif
}

}  // namespace

AppState::AppState(DataDir dir, Database db)
    : data_dir(std::move(dir)), mnem(std::move(db)), invoke_key(new_invoke_key()),
      runtime(std::make_unique<Runtime>()) {
    keep_freed_memory();
    // The page reads every view again on each change of the store, most of them
    // whole tables: through a memory map those pages cost no system call and no
    // copy, and they stay the system's file cache rather than the app's own
    // memory. Without the map the reads only go the slower way.
    (void)mnem.db.exec("PRAGMA mmap_size = " + std::to_string(APP_MMAP_BYTES));
}

AppState::~AppState() = default;

namespace {

constexpr char Z85_ALPHABET[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

void fill_random(unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // Without the system's random source the page could not be told from
            // any other script: the app must not start.
            std::abort();
        }
        got += static_cast<size_t>(r);
    }
}

}  // namespace

bool same_key(std::string_view given, std::string_view key) {
    if (given.size() != key.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
    return diff == 0;
}

std::string new_invoke_key() {
    unsigned char bytes[16];
    fill_random(bytes, sizeof bytes);
    std::string out;
    out.reserve(20);
    for (size_t i = 0; i < sizeof bytes; i += 4) {
        uint32_t v = (uint32_t{bytes[i]} << 24) | (uint32_t{bytes[i + 1]} << 16) | (uint32_t{bytes[i + 2]} << 8) |
                     uint32_t{bytes[i + 3]};
        char chunk[5];
        for (int k = 4; k >= 0; --k) {
            chunk[k] = Z85_ALPHABET[v % 85];
            v /= 85;
        }
        out.append(chunk, 5);
    }
    return out;
}

std::filesystem::path derive_data_dir(Database& db, const std::filesystem::path& fallback) {
    const char* name = db ? sqlite3_db_filename(db.handle(), "main") : nullptr;
    if (name == nullptr || *name == '\0' || !is_valid_utf8(name)) return fallback;
    std::filesystem::path file(name);
    if (!file.has_parent_path()) return fallback;
    return file.parent_path();
}

}  // namespace noverra::app
