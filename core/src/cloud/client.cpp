// The one HTTP client of the cloud: fixed agent settings, the bearer token, and
// the mapping of every outcome onto a JSON value or an ApiError.

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>

#include "cloud/internal.hpp"
#include "cloud/json_error.hpp"
#include "noverra/cloud.hpp"
#include "noverra/db.hpp"
#include "noverra/platform.hpp"
#include "noverra/text.hpp"

#ifndef NOVERRA_VERSION
#error "NOVERRA_VERSION must be defined by the build"
#endif
#ifndef NOVERRA_CLOUD_DEFAULT_URL
#error "NOVERRA_CLOUD_DEFAULT_URL must be defined by the build"
#endif

namespace noverra {

// Requests go through one path: cloud_request checks the address, resets the client's curl handle,
// sets every option anew, performs the transfer and returns the body or an Error. cloud_call adds
// JSON parsing on top. Clients come from cloud_client, or from authorized_client, which first
// reads the token and then the server address from the database. The handle lives as long as its
// client so that connections can be reused, which also means two threads must not use one client
// at the same time.
struct HttpAgent {
    CURL* curl = nullptr;
};

// The inner handle may be null even when the agent is not, because cloud_client stores whatever
// curl_easy_init returned.
void HttpAgentDeleter::operator()(HttpAgent* agent) const {
    if (!agent) return;
    if (agent->curl) curl_easy_cleanup(agent->curl);
    delete agent;
}

namespace {

using json = nlohmann::json;

constexpr const char* USER_AGENT = "Noverra/" NOVERRA_VERSION;

void ensure_curl() {
    // The function-local static runs the global set-up once per process, and threads arriving
    // meanwhile wait for it. cloud_client calls this before curl_easy_init.
    static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)ready;
}

std::string without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

namespace cloud_detail {

bool is_loopback_host(std::string host) {
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    // An IPv6 host in a URL keeps its brackets, which inet_pton does not accept, so "[::1]" is
    // tested as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        in6_addr v6{};
        std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

std::optional<std::string> url_host(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        // curl allocated this text, so it is copied before curl_free releases it.
        out = host;
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace cloud_detail

namespace {

using cloud_detail::is_loopback_host;
using cloud_detail::url_host;

// The proxy in the order the client documents (curl's own order differs), and
// its exceptions; empty texts turn curl's own reading of the environment off.
std::string proxy_from_environment() {
    // A variable set to empty text is passed over and the next name is tried.
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"})
        if (auto v = env_var(name); v && !v->empty()) return *v;
    return "";
}
std::string no_proxy_from_environment() {
    // Unlike the proxy lookup, a variable set to empty text ends the search here: an empty
    // NO_PROXY hides no_proxy.
    for (const char* name : {"NO_PROXY", "no_proxy"})
        if (auto v = env_var(name)) return *v;
    return "";
}

// Status 0 tells these failures apart from the service's own error answers, which carry a status
// of 400 or more.
Error offline(std::string message) { return api_error(0, "offline", std::move(message)); }

struct Answer {
    std::string body;
    bool too_large = false;
};

// Curl may call this many times per answer. The limit is tested before appending, so the body
// never exceeds it. Returning fewer bytes than offered makes curl abort, and the flag records why.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const size_t n = size * count;
    if (answer->body.size() + n > CLOUD_MAX_ANSWER_BYTES) {
        answer->too_large = true;
        return 0;
    }
    answer->body.append(data, n);
    return n;
}

// Curl keeps only a pointer to the list, so this object must outlive curl_easy_perform.
struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

Error error_answer(long status, const std::string& body) {
    // With exceptions off, bad JSON gives a discarded value that is not an object, so the code
    // stays "http_error" and the raw body becomes the message. Each member is also optional by
    // itself: {"error":"busy"} gives the code "busy" with the whole body as message.
    json v = json::parse(body, nullptr, false);
    std::string code = "http_error";
    std::string message = body;
    if (v.is_object()) {
        if (auto it = v.find("error"); it != v.end() && it->is_string()) code = it->get<std::string>();
        if (auto it = v.find("message"); it != v.end() && it->is_string()) message = it->get<std::string>();
    }
    return api_error(static_cast<uint16_t>(status), std::move(code), std::move(message));
}

}  // namespace

Error api_error(uint16_t status, std::string code, std::string message) {
    // The code is used here before the next line moves it away.
    Error e(code);
    e.detail = ApiError{status, std::move(code), std::move(message)};
    return e;
}

// The pointer form of any_cast gives null when the error holds no ApiError. Otherwise the result
// points into the error and is valid only while that lives.
const ApiError* find_api_error(const Error& error) { return std::any_cast<ApiError>(&error.detail); }

std::string cloud_server_url(Database& db) {
    if (auto v = env_var("NOVERRA_CLOUD_URL"); v && !v->empty() && is_valid_utf8(*v))
        return without_trailing_slashes(*v);
    // A setting that cannot be read or has no value falls through to the built-in address.
    if (auto row = get_setting(db, "cloud.server"); row && *row) return without_trailing_slashes(**row);
    return without_trailing_slashes(NOVERRA_CLOUD_DEFAULT_URL);
}

CloudClient cloud_client(std::string_view base, std::optional<std::string> token) {
    ensure_curl();
    CloudClient client;
    client.base = without_trailing_slashes(base);
    client.token = std::move(token);
    // A failed curl_easy_init is not reported here; cloud_request finds the null handle and
    // answers "offline".
    client.agent.reset(new HttpAgent{curl_easy_init()});
    return client;
}

Result<std::string> cloud_detail::bearer_token(Database& db, const SecretBackend& backend) {
    NV_TRY_ASSIGN(auto token, secret_get(db, SECRET_TOKEN, backend));
    // Carries the 401 status in an ApiError, so callers can inspect it through find_api_error.
    if (!token) return api_error(401, "signed_out", "not signed in");
    return std::move(*token);
}

Result<CloudClient> authorized_client(Database& db, const SecretBackend& backend) {
    NV_TRY_ASSIGN(std::string token, cloud_detail::bearer_token(db, backend));
    return cloud_client(cloud_server_url(db), std::move(token));
}

Result<CloudClient> authorized_client(Database& db) { return authorized_client(db, secret_service_backend()); }

Result<std::string> cloud_request(CloudClient& client, HttpMethod method, std::string_view path, const json* body) {
    const std::string url = client.base + std::string(path);
    const bool plain_http = starts_with_ignoring_case(url, "http://");
    if (!plain_http && !starts_with_ignoring_case(url, "https://"))
        return offline("unsupported address (expected https://): " + url);
    if (plain_http) {
        // The token and the sealed items would cross the network in clear text.
        auto host = url_host(url);
        if (!host) return offline("malformed address: " + url);
        // This refusal is a plain Error, so find_api_error gives null for it, unlike the "offline"
        // results around it.
        if (!is_loopback_host(*host))
            return Error("refusing plain http:// to " + *host +
                         ": the cloud service must be reached over https:// (http:// only to this computer)");
    }
    if (!client.agent || !client.agent->curl) return offline("the HTTP client could not be created");
    CURL* curl = client.agent->curl;
    // Options from the previous call go; pooled connections stay.
    curl_easy_reset(curl);

    char error_text[CURL_ERROR_SIZE] = {};
    Answer answer;
    HeaderList headers;
    // Declared outside the switch because CURLOPT_POSTFIELDS does not copy: the text must stay
    // alive until the transfer ends.
    std::string payload;
    const std::string proxy = proxy_from_environment();
    const std::string no_proxy = no_proxy_from_environment();

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Never downgraded to clear text by a redirect, except on this computer.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // curl keeps a custom authorization header to the host, port and scheme it
    // was given unless told otherwise; it is never told otherwise here.
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Limits the whole transfer, connecting and redirects included; curl reads 0 as no limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(client.timeout_ms));
    // Keeps curl from using signals for timeouts, which matters when requests run on other
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, no_proxy.c_str());
    // Refuses an answer early when its announced length is too big; collect covers lengths that
    // are not announced.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(CLOUD_MAX_ANSWER_BYTES));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);

    if (client.token) headers.add("authorization: Bearer " + *client.token);
    // An empty value removes the header curl may add to larger uploads, which would make it wait
    // for a 100 response before sending the body.
    headers.add("Expect:");
    switch (method) {
        case HttpMethod::get:
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::del:
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        case HttpMethod::post:
            // A null body is sent as an empty object. Invalid UTF-8 in strings is replaced, since
            // dump would otherwise throw.
            payload = body ? body->dump(-1, ' ', false, json::error_handler_t::replace) : "{}";
            headers.add("content-type: application/json; charset=utf-8");
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
            break;
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

    CURLcode rc = curl_easy_perform(curl);
    // Tested before the general failure, because an abort by collect reaches here as a mere write
    // error.
    if (answer.too_large || rc == CURLE_FILESIZE_EXCEEDED) return offline("the answer is larger than 10 MiB");
    // Curl's detailed text is preferred; the buffer stays empty when curl wrote none.
    if (rc != CURLE_OK) return offline(error_text[0] ? error_text : curl_easy_strerror(rc));
    // This precedes the status check, so even an error answer with invalid text is reported as
    // "offline".
    if (!is_valid_utf8(answer.body)) return offline("the answer is not valid UTF-8 text");

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return error_answer(status, answer.body);
    return std::move(answer.body);
}

Result<json> cloud_call(CloudClient& client, std::string_view method, std::string_view path,
                        const std::optional<json>& body) {
    // Any method other than exactly "DELETE" is sent as POST, and cloud_request ignores the body
    // of a DELETE.
    const bool is_delete = method == "DELETE";
    NV_TRY_ASSIGN(std::string text, cloud_request(client, is_delete ? HttpMethod::del : HttpMethod::post, path,
                                                  body ? &*body : nullptr));
    try {
        // An empty answer is not valid JSON, so it also ends as an Error.
        return json::parse(text);
    } catch (const json::exception& ex) {
        return Error(cloud_detail::json_reader_error(ex));
    }
}

}  // namespace noverra
