/*
 * Unpacks a downloaded .tar.gz in memory and returns the contents of the two files it must hold.
 * gunzip first expands the whole archive under a size limit; unpack_update then walks the tar in
 * blocks of 512 bytes, each header followed by its padded contents. An entry must be a regular
 * file under one of the two names, and neither name may come twice. Any other entry refuses the
 * whole archive, so a caller gets both files or an error.
 */
#include <zlib.h>

#include <cstring>

#include "updates/internal.hpp"

namespace noverra::app::updates {

namespace {

constexpr size_t BLOCK = 512;

Result<std::string> gunzip(std::string_view data, size_t max_out) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib accept only the gzip wrapper, not a bare zlib
    // stream.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Error("the update archive could not be opened");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    char buf[64 * 1024];
    while (rc != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        size_t got = sizeof buf - z.avail_out;
        // Checked before the append, so out never grows past max_out, however far a small input
        // expands.
        if (out.size() + got > max_out) {
            inflateEnd(&z);
            return Error("the update archive unpacks to more than " + std::to_string(max_out) + " bytes");
        }
        out.append(buf, got);
        if (rc == Z_OK && got == 0 && z.avail_in == 0) break;  // input ended early
    }
    // Input left over after the end of the gzip stream also fails, so an archive with bytes
    // appended to it is refused.
    bool complete = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!complete) return Error("the update archive is not a complete .tar.gz");
    return out;
}

// An octal header number, NUL or space terminated.
std::optional<uint64_t> octal(const char* field, size_t len) {
    size_t i = 0;
    while (i < len && field[i] == ' ') ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        // Above this bound the shift by three would push bits out of the top. The digits 644 go
        // through 6 and 52 to 420.
        if (v > (UINT64_MAX >> 3)) return std::nullopt;
        v = (v << 3) | uint64_t(field[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; i < len; ++i)
        if (field[i] != '\0' && field[i] != ' ') return std::nullopt;
    return v;
}

std::string field_text(const char* field, size_t len) { return std::string(field, strnlen(field, len)); }

bool checksum_holds(const unsigned char* h) {
    auto stored = octal(reinterpret_cast<const char*>(h) + 148, 8);
    if (!stored) return false;
    uint64_t sum = 0;
    // A tar checksum is computed with its own eight bytes taken as spaces, so they are replaced
    // here whatever they hold.
    for (size_t i = 0; i < BLOCK; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
    return sum == *stored;
}

bool all_zero(const char* p) {
    for (size_t i = 0; i < BLOCK; ++i)
        if (p[i] != 0) return false;
    return true;
}

}  // namespace

Result<UpdateFiles> unpack_update(std::string_view tar_gz) {
    NV_TRY_ASSIGN(std::string tar, gunzip(tar_gz, MAX_UNPACKED_BYTES));
    std::optional<std::string> app, cli;
    size_t pos = 0;
    for (;;) {
        if (pos + BLOCK > tar.size()) return Error("the update archive ends inside a header");
        const char* h = tar.data() + pos;
        if (all_zero(h)) break;  // the end marker
        if (!checksum_holds(reinterpret_cast<const unsigned char*>(h)))
            return Error("the update archive has a damaged header");
        // POSIX ustar ("ustar\0" "00") or GNU tar's ("ustar  \0"): both lay out name, size
        // and type alike; only POSIX has a name prefix (GNU keeps file times there).
        if (std::memcmp(h + 257, "ustar", 5) != 0) return Error("the update archive is not a ustar archive");
        std::string name = field_text(h, 100);
        if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
            std::string prefix = field_text(h + 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        char type = h[156];
        if (type != '0' && type != '\0')
            return Error("the update archive holds something other than a regular file: " + name);
        if (name != APP_FILE && name != CLI_FILE)
            return Error("the update archive holds an unexpected file: " + name);
        auto size = octal(h + 124, 12);
        if (!size) return Error("the update archive has a damaged header");
        pos += BLOCK;
        // The check at the top of the loop keeps pos within tar, so this subtraction cannot wrap,
        // whereas adding a huge size to pos could.
        if (*size > tar.size() - pos) return Error("the update archive ends inside " + name);
        std::optional<std::string>& slot = name == APP_FILE ? app : cli;
        if (slot) return Error("the update archive holds " + name + " twice");
        slot = tar.substr(pos, *size);
        // Contents are padded to whole blocks: 513 bytes move pos by 1024, 512 bytes by 512, and
        // an empty file by nothing.
        pos += (*size + BLOCK - 1) / BLOCK * BLOCK;
    }
    if (!app) return Error("the update archive lacks " + std::string(APP_FILE));
    if (!cli) return Error("the update archive lacks " + std::string(CLI_FILE));
    return UpdateFiles{std::move(*app), std::move(*cli)};
}

}  // namespace noverra::app::updates
