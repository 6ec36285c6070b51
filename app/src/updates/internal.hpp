// The updater's pieces: configuration, versions, the manifest, minisign signatures,
// downloads, the archive and the relaunch. The tests call them one by one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noverra/error.hpp"
#include "state/state.hpp"

namespace noverra::app::updates {

// The release target this build installs.
inline constexpr std::string_view TARGET = "linux-x86_64";

// ---------------------------------------------------------------------------
// Configuration

// What the updater was built with: the manifest's address and the public key
// (Base64 of a minisign public key file). Builds with the test switches take
// NOVERRA_TEST_UPDATE_ENDPOINT and NOVERRA_TEST_UPDATE_PUBKEY from the
// environment when they are set; no other build reads them.
struct UpdaterConfig {
    std::string endpoint;
    std::string pubkey;
};
UpdaterConfig configured_updater();

// An address the updater may fetch: https, or (test builds only) http to this computer.
Status check_update_url(std::string_view url);

// ---------------------------------------------------------------------------
// Versions

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers, empty for a release
};
// A semantic version ("1.2.3", "1.2.3-beta.1", "1.2.3+build"); none for anything else.
std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: negative, zero or positive.
int compare_versions(const Version& a, const Version& b);

// ---------------------------------------------------------------------------
// Manifest

struct Release {
    std::string version;
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;        // the archive for TARGET
    std::string signature;  // Base64 of its minisign signature file
};
// The release the manifest offers when it is newer than `current`, none when it is
// not; an error when the manifest cannot be read or has no archive for TARGET.
Result<std::optional<Release>> release_on_offer(std::string_view manifest, std::string_view current);

// ---------------------------------------------------------------------------
// Signatures (minisign: Ed25519 over the file, or over its BLAKE2b-512 hash)

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};
// Base64 of a public key file: an untrusted comment line, then the key line.
Result<PublicKey> parse_public_key(std::string_view base64_file);

// Checks `data` against the signature (Base64 of a signature file) and that the
// signed trusted comment names exactly `version` ("version:<v>"), so that an
// archive signed for an older release cannot be offered as a newer one.
Status verify_signature(std::string_view data, std::string_view base64_signature, const PublicKey& key,
                        std::string_view version);

// ---------------------------------------------------------------------------
// Downloads

struct FetchLimits {
    size_t max_bytes;
    long total_seconds;
};
inline constexpr FetchLimits MANIFEST_LIMITS{1024 * 1024, 60};
inline constexpr FetchLimits ARCHIVE_LIMITS{128 * 1024 * 1024, 1800};

struct Fetched {
    long status = 0;
    std::string body;
};
// A GET of an address that passed check_update_url, redirects only to https.
// Transport failures and bodies over the limit are errors; any status is returned.
Result<Fetched> http_get(const std::string& url, const FetchLimits& limits);

// ---------------------------------------------------------------------------
// Archive

inline constexpr std::string_view APP_FILE = "noverra-app";
inline constexpr std::string_view CLI_FILE = "noverra";
inline constexpr size_t MAX_UNPACKED_BYTES = 512 * 1024 * 1024;

struct UpdateFiles {
    std::string app;  // noverra-app
    std::string cli;  // noverra
};
// The two programs of a .tar.gz: a ustar archive of regular files named exactly
// "noverra-app" and "noverra", each once; anything else is refused.
Result<UpdateFiles> unpack_update(std::string_view tar_gz);

// Writes each program beside its old copy in `folder`, flushes it and renames it
// over the old one, so a crash leaves the old or the new program, never a torn one.
Status install_files(const UpdateFiles& files, const std::filesystem::path& folder);

// Verifies `update` with `key` (its version included), then unpacks it into `folder`.
Status install_update_into(const ReadyUpdate& update, const PublicKey& key, const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Where the app runs, and the relaunch

// The running executable's path (the link of /proc/self/exe, without the mark the
// system adds once the file was replaced); none when it cannot be read.
std::optional<std::filesystem::path> running_executable();
// "translocated", "disk_image" or "ok" for an executable's path.
std::string location_of(const std::optional<std::filesystem::path>& exe);

// The application bundle an executable runs from ("X.app/Contents/MacOS/exe"),
// none when it does not run from one.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& exe);
// The arguments of "/usr/bin/open" that start a new instance of `bundle`, handing
// over NOVERRA_HOME and CLAUDE_CONFIG_DIR when set to valid, non-empty text.
std::vector<std::string> open_arguments(const std::filesystem::path& bundle,
                                        const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace noverra::app::updates
