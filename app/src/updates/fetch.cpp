/*
 * Downloads one address into memory with curl, bounded in size and time. http_get lets
 * check_update_url refuse the address first, then runs one blocking transfer; curl hands the data
 * to on_data, which collects it in a Sink on http_get's stack. Each call has its own handle, so
 * concurrent calls share only the one-time library setup and the agent string.
 */
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "state/version.hpp"
#include "updates/internal.hpp"

namespace noverra::app::updates {

namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
    std::string body;
    size_t max_bytes = 0;
    bool too_large = false;
};

// Returning fewer bytes than were offered makes curl abort with a write error; too_large lets
// http_get tell this case from other failures.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->body.size() + n > sink->max_bytes) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->body.append(data, n);
    return n;
}

bool curl_ready() {
    // The static is initialized once even when threads arrive together, and a failed start is
    // remembered for the rest of the process.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

}  // namespace

Result<Fetched> http_get(const std::string& url, const FetchLimits& limits) {
    NV_TRY(check_update_url(url));
    if (!curl_ready()) return Error("the download library could not start");
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return Error("the download library could not start");

    Sink sink;
    sink.max_bytes = limits.max_bytes;
    static const std::string agent = std::string("noverra-app/") + APP_VERSION;
    char error[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");  // http only after check_update_url allowed it
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Keeps curl from using signals for its timeouts, which does not work reliably in a process
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, limits.total_seconds);
    // A stalled server is given up on well before the whole time has passed.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    // Refuses early when the server announces too large a size; on_data covers answers that
    // announce none.
    if (auto max = static_cast<curl_off_t>(limits.max_bytes); max > 0)
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, max);

    CURLcode rc = curl_easy_perform(c);
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return Error("the download is larger than " + std::to_string(limits.max_bytes) + " bytes: " + url);
    if (rc != CURLE_OK) {
        std::string why = error[0] != '\0' ? error : curl_easy_strerror(rc);
        return Error(why).context("could not download " + url);
    }
    Fetched f;
    // An HTTP error status is not a curl failure here: a 404 arrives as a normal result, so the
    // caller must look at status.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    f.body = std::move(sink.body);
    return f;
}

}  // namespace noverra::app::updates
