/*
 * Supplies the store's shared helpers: clock readings as text, random ids, the settings table and
 * the event log. Times flow one way: the system clock gives milliseconds, these are cut to whole
 * seconds, and the seconds become fixed-width UTC text that also stamps every logged event. The
 * same clock leads each uuid, while a memory id takes only the uuid's random tail and is therefore
 * checked against the table before it is handed out.
 */
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "noverra/db.hpp"

namespace noverra {

std::string format_timestamp(int64_t unix_seconds) {
    // Stored times are compared as text, so they keep four-digit years: an
    // instant outside them (a file dated in the year 30000) takes the nearest end.
    constexpr int64_t first = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr int64_t last = 253402300799;   // 9999-12-31T23:59:59Z
    time_t t = static_cast<time_t>(std::clamp(unix_seconds, first, last));
    tm utc{};
    gmtime_r(&t, &utc);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. Zero padding
    // keeps text order equal to time order.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return buf;
}

int64_t now_unix_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string now_timestamp() {
    // Floor division keeps the fraction dropped, never rounded.
    int64_t ms = now_unix_ms();
    // Integer division rounds toward zero, so a negative remainder takes one more off: -1500 ms
    // gives -1 - 1 = -2, while 1500 ms gives 1.
    int64_t s = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    return format_timestamp(s);
}

static void random_bytes(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        // The call may deliver fewer bytes than asked, or -1 when a signal interrupts it; only a
        // positive count moves the position on.
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) got += static_cast<size_t>(r);
    }
}

std::string uuid_v7_hex() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    uint64_t ms = static_cast<uint64_t>(now_unix_ms());
    // The low 48 bits of the time go in highest byte first, so ids from different milliseconds
    // sort by time as text.
    for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
    // The high four bits hold the version, 7, and the low four stay random: 0x3A becomes 0x7A.
    b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0F));
    // The top two bits hold the variant, binary 10: 0xFF becomes 0xBF.
    b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));
    static const char hex[] = "0123456789abcdef";
    std::string out(32, '0');
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = hex[b[i] >> 4];
        out[2 * i + 1] = hex[b[i] & 0xF];
    }
    return out;
}

Result<std::string> new_memory_id(Database& db) {
    NV_TRY_ASSIGN(Statement st, db.prepare("SELECT EXISTS(SELECT 1 FROM memories WHERE id = ?1)"));
    for (;;) {
        std::string id = "m";
        // Takes the last 8 of 32 digits, which come from bytes 12 to 15 and hold no time. That
        // leaves 32 random bits, few enough for a repeat to be possible, hence the lookup.
        id.append(uuid_v7_hex(), 24, 8);
        st.reset();
        NV_TRY(st.bind(1, id));
        NV_TRY_ASSIGN(bool row, st.step());
        // SELECT EXISTS yields a row holding 0 or 1 even when nothing matches, so a missing row is
        // an error and doesn't mean the id is free.
        if (!row) return no_rows_error();
        NV_TRY_ASSIGN(int64_t taken, st.get_int(0));
        if (!taken) return id;
    }
}

Result<std::optional<std::string>> get_setting(Database& db, std::string_view key) {
    return db.query_text("SELECT value FROM settings WHERE key = ?1", key);
}

Status set_setting(Database& db, std::string_view key, std::string_view value) {
    return db.execute(
        "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        key, value);
}

Status log_event(Database& db, std::string_view kind, const EventFields& f) {
    std::string at = now_timestamp();
    return db.execute(
        "INSERT INTO events (at, kind, memory_id, project_id, session_id, detail) VALUES "
        "(?1,?2,?3,?4,?5,?6)",
        at, kind, f.memory_id, f.project_id, f.session_id, f.detail);
}

}  // namespace noverra
