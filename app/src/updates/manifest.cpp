/*
 * Decides whether manifest text offers a release newer than the running app. The version is
 * compared first, and the archive's address and signature are read only for a newer one. The
 * signature is passed on unchecked, as text, for the download step to verify.
 */
#include "updates/internal.hpp"

namespace noverra::app::updates {

namespace {

// `where` is only a prefix for the message: a missing address reads "platforms.linux-x86_64.url".
Result<std::string> text_member(const Json& obj, const char* key, const std::string& where) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string())
        return Error("the update manifest has no text " + where + key);
    return it->get<std::string>();
}

}  // namespace

Result<std::optional<Release>> release_on_offer(std::string_view manifest, std::string_view current) {
    // The final false turns exceptions off, so malformed text comes back as a discarded value.
    Json doc = Json::parse(manifest.begin(), manifest.end(), nullptr, false);
    if (doc.is_discarded()) return Error("the update manifest is not valid JSON");
    if (!doc.is_object()) return Error("the update manifest is not a JSON object");

    Release r;
    NV_TRY_ASSIGN(r.version, text_member(doc, "version", ""));
    auto offered = parse_version(r.version);
    if (!offered) return Error("the update manifest's version is not a version: " + r.version);
    auto running = parse_version(current);
    if (!running) return Error("the app's own version is not a version: " + std::string(current));
    // An equal or older version ends here, before `platforms` is looked at, so a missing TARGET is
    // an error only when the version is newer.
    if (compare_versions(*offered, *running) <= 0) return std::optional<Release>();

    // Notes and date are optional: a missing or non-text value leaves the field empty instead of
    // failing.
    if (auto it = doc.find("notes"); it != doc.end() && it->is_string()) r.notes = it->get<std::string>();
    if (auto it = doc.find("pub_date"); it != doc.end() && it->is_string()) r.pub_date = it->get<std::string>();

    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
        return Error("the update manifest lists no platforms");
    auto target = platforms->find(std::string(TARGET));
    if (target == platforms->end() || !target->is_object())
        return Error("the update manifest offers no release for " + std::string(TARGET));
    std::string where = "platforms." + std::string(TARGET) + ".";
    NV_TRY_ASSIGN(r.url, text_member(*target, "url", where));
    NV_TRY_ASSIGN(r.signature, text_member(*target, "signature", where));
    return std::optional<Release>(std::move(r));
}

}  // namespace noverra::app::updates
