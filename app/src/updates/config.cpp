/*
 * Supplies the updater's address and public key, and decides which addresses may be fetched. Both
 * values come from the build; with the test switches compiled in, the environment can replace
 * them, and plain http to the local machine is allowed too. check_update_url takes the address
 * apart with curl's own URL parser, the library that http_get downloads with.
 */
#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "noverra/platform.hpp"
#include "updates/internal.hpp"

namespace noverra::app::updates {

UpdaterConfig configured_updater() {
    UpdaterConfig config{NOVERRA_UPDATE_ENDPOINT, NOVERRA_UPDATE_PUBKEY};
#ifdef NOVERRA_TEST_SWITCHES
    if (auto v = env_var("NOVERRA_TEST_UPDATE_ENDPOINT"); v && !v->empty()) config.endpoint = *v;
    if (auto v = env_var("NOVERRA_TEST_UPDATE_PUBKEY"); v && !v->empty()) config.pubkey = *v;
#endif
    return config;
}

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
    void operator()(char* p) const { curl_free(p); }
};

// curl allocates the text, so curl_free must release it, and the caller gets a copy. A part the
// address lacks gives nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
    char* raw = nullptr;
    if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, TextFree> owned(raw);
    return std::string(raw);
}

#ifdef NOVERRA_TEST_SWITCHES
bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr v4{};
    // In host order the first octet is the top byte, so the whole range that starts with 127
    // passes.
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}
#endif

}  // namespace

Status check_update_url(std::string_view url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return Error("not a valid address: " + std::string(url));
    auto scheme = url_part(u.get(), CURLUPART_SCHEME);
    auto host = url_part(u.get(), CURLUPART_HOST);
    if (!scheme || !host) return Error("not a valid address: " + std::string(url));
    if (*scheme == "https") return {};
#ifdef NOVERRA_TEST_SWITCHES
    if (*scheme == "http" && is_loopback_host(*host)) return {};
#endif
    return Error("updates are fetched over https only: " + std::string(url));
}

}  // namespace noverra::app::updates
