/*
 * Carries an update from the check to the install. A check fetches the manifest, downloads and
 * verifies a newer archive and leaves it in the ready slot; an install takes it from there,
 * verifies it again and replaces the programs beside the running executable. check_lock spans a
 * whole check, whereas ready_lock is held only while the slot is read or changed, so a status read
 * does not wait for a download. Where both are needed, check_lock is taken first.
 */
#include <unistd.h>

#include "noverra/text.hpp"
#include "state/version.hpp"
#include "updates/internal.hpp"
#include "updates/updates.hpp"

namespace noverra::app {

using namespace updates;
namespace fs = std::filesystem;

namespace {

struct Updater {
    std::string endpoint;
    PublicKey key;
};

// Built afresh for each check and each install. A bad key or a refused address both end as "the
// updater is not configured", with the cause kept in the error.
Result<Updater> obtain_updater() {
    UpdaterConfig config = configured_updater();
    Updater u;
    u.endpoint = config.endpoint;
    auto key = parse_public_key(config.pubkey);
    if (!key) return std::move(key).error().context("the updater is not configured");
    u.key = *key;
    NV_TRY(check_update_url(u.endpoint).context("the updater is not configured"));
    return u;
}

bool success_status(long status) { return status >= 200 && status <= 299; }

Result<std::optional<Release>> check(const Updater& u) {
    NV_TRY_ASSIGN(Fetched manifest, http_get(u.endpoint, MANIFEST_LIMITS));
    // http_get reports any status as a success, so an error page has to be turned away here before
    // it is parsed as a manifest.
    if (!success_status(manifest.status))
        return Error("the update manifest could not be fetched: status " + std::to_string(manifest.status));
    return release_on_offer(manifest.body, APP_VERSION);
}

// The archive's bytes once their signature, for this release's version, holds.
Result<std::string> download(const Updater& u, const Release& r) {
    NV_TRY_ASSIGN(Fetched archive, http_get(r.url, ARCHIVE_LIMITS));
    if (!success_status(archive.status))
        return Error("Download request failed with status: " + std::to_string(archive.status));
    NV_TRY(verify_signature(archive.body, r.signature, u.key, r.version));
    return std::move(archive.body);
}

// Copies the version out under ready_lock, so the caller holds no reference into the slot once the
// lock is released.
std::optional<std::string> ready_version(Updates& updates) {
    std::lock_guard lk(updates.ready_lock);
    if (!updates.ready) return std::nullopt;
    return updates.ready->version;
}

}  // namespace

Json to_json(const UpdateStatus& s) {
    Json j = Json::object();
    j["current"] = s.current;
    // With nothing ready the member is present as null rather than left out.
    j["ready"] = s.ready ? Json(*s.ready) : Json();
    j["location"] = s.location;
    return j;
}

UpdateStatus read_update_status(AppState& app) {
    UpdateStatus s;
    s.ready = ready_version(app.updates);
    s.location = location_of(running_executable());
    s.current = APP_VERSION;
    return s;
}

Result<UpdateStatus> check_and_download(AppState& app) {
    // The background checker and check_updates never check at once; whoever comes
    // second sees what the first one made ready.
    std::lock_guard check_lock(app.updates.check_lock);
    NV_TRY_ASSIGN(Updater u, obtain_updater());
    NV_TRY_ASSIGN(std::optional<Release> offered, check(u));
    // An empty slot compares unequal to any version and so leads to a download. With 1.3.0 ready,
    // an offer of 1.3.0 is skipped and one of 1.4.0 replaces it.
    if (offered && ready_version(app.updates) != offered->version) {
        NV_TRY_ASSIGN(std::string archive, download(u, *offered));
        {
            std::lock_guard lk(app.updates.ready_lock);
            app.updates.ready = ReadyUpdate{offered->version, offered->notes, offered->pub_date,
                                            std::move(archive), offered->signature};
        }
        // Sent after the block above has released ready_lock, which read_update_status takes
        // again.
        app.events.emit("update-ready", to_json(read_update_status(app)));
    }
    return read_update_status(app);
}

Status install_ready_update(AppState& app) {
    std::optional<ReadyUpdate> update;
    {
        std::lock_guard lk(app.updates.ready_lock);
        // The swap empties the slot, so a second install started meanwhile finds nothing ready,
        // and the slow work below runs without the lock.
        update.swap(app.updates.ready);
    }
    if (!update) return Error("no update is ready");
    // Inside the lambda NV_TRY returns from the lambda only, so a failure at any step reaches the
    // one place below that puts the update back.
    Status installed = [&]() -> Status {
        NV_TRY_ASSIGN(Updater u, obtain_updater());
        auto exe = running_executable();
        if (!exe) return Error("could not find the running program");
        return install_update_into(*update, u.key, exe->parent_path());
    }();
    if (!installed) {
        // Kept for another try; a download a check made meanwhile gives way to it.
        std::lock_guard lk(app.updates.ready_lock);
        app.updates.ready = std::move(update);
    }
    return installed;
}

namespace updates {

std::optional<fs::path> running_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    // Once the program was replaced on disk, the system marks the link's text.
    constexpr std::string_view DELETED = " (deleted)";
    std::string text = exe.string();
    // "/opt/noverra-app (deleted)" becomes "/opt/noverra-app", the path where the replacement
    // lies. The existence test keeps a file whose real name ends that way.
    if (text.size() > DELETED.size() && text.ends_with(DELETED) && !fs::exists(exe, ec))
        exe = text.substr(0, text.size() - DELETED.size());
    return exe;
}

std::string location_of(const std::optional<fs::path>& exe) {
    // An unknown path is reported like an ordinary location, not as an error.
    if (!exe) return "ok";
    std::string text = utf8_lossy(exe->string());
    if (text.find("/AppTranslocation/") != std::string::npos) return "translocated";
    if (text.starts_with("/Volumes/")) return "disk_image";
    return "ok";
}

}  // namespace updates

}  // namespace noverra::app
