// A stand-in of the Noverra Cloud service for tests: an HTTP server on
// 127.0.0.1 that keeps everything in memory and serves the nine /v1/ endpoints
// the client calls, plus a control surface that only tests use.
//
// In-process: construct a CloudStandin (it listens on a free port at once, or on
// the port given), point the client at url(), drive it with the methods below.
// Out of process: build/bin/noverra-cloud-standin prints its address on one line
// and serves until it gets SIGTERM or SIGINT; the same control surface is then
// reached over HTTP (every call answers JSON):
//
//   POST /_control/approve   {"link_id"?, "code"?, "email"?}  approve a link (the newest pending one
//                            when neither id nor code is given; e-mail "user@example.com" by default)
//   POST /_control/expire    {"link_id"?, "code"?}            expire a link (same choice)
//   POST /_control/inject    {"path"?, "status"?, "body"?, "hang_ms"?, "content_type"?}
//                            the next /v1/ call (to that path, when given) answers this instead;
//                            hang_ms waits first, -1 never answers (until the server stops)
//   POST /_control/own_items {"on": bool}                     whether a device's own pushes come back on pull
//   POST /_control/device    {"email"?, "device_name"?}       a signed-in device without the link dance:
//                            answers {"token", "device"}
//   GET  /_control/requests                                   every /v1/ request seen, oldest first:
//                            [{"method", "path", "headers": {lower-case name: value}, "body"}]
//   POST /_control/requests/clear
//   GET  /_control/state                                      {"rev", "accounts": [{"email", "key_id",
//                            "items": [RemoteItem...] by rev}]}
//
// Service behaviour: errors are {"error": code, "message": text}: 400 "bad_request",
// 401 "signed_out" (no or unknown bearer token), 404 "not_found", 409 "no_key" /
// "key_changed", 410 "link_expired". Every stored item gets the next value of one
// global, increasing `rev`. A push item is refused (returned under `rejected`)
// when the stored version has a greater `ts`. A link answers its token once; a
// consumed or expired link answers "link_expired".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace noverra::test {

struct SeenRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// What the next /v1/ call answers in place of the service.
struct Injection {
    std::string path;  // only a call to this path; empty: any /v1/ call
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    int64_t hang_ms = 0;  // wait before answering; -1: never answer
};

class CloudStandin {
public:
    // Listens on 127.0.0.1 at `port` (0: a free one).
    explicit CloudStandin(int port = 0);
    ~CloudStandin();
    CloudStandin(const CloudStandin&) = delete;
    CloudStandin& operator=(const CloudStandin&) = delete;

    int port() const;
    // "http://127.0.0.1:PORT"
    std::string url() const;

    // Control surface (the same as over HTTP). Link choice: by id, else by code,
    // else the newest pending link; false when there is none.
    bool approve(const std::string& link_id = {}, const std::string& code = {},
                 const std::string& email = "user@example.com");
    bool expire(const std::string& link_id = {}, const std::string& code = {});
    void inject(Injection injection);
    void set_own_items_back(bool on);
    // A signed-in device of that account; returns its token.
    std::string add_device(const std::string& email = "user@example.com", const std::string& device_name = "test");
    std::vector<SeenRequest> requests() const;
    void clear_requests();
    nlohmann::json state() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The stand-in as a child process (build/bin/noverra-cloud-standin at `program`):
// started by the constructor, which reads its address; stopped with SIGTERM
// and waited for by the destructor. `url` is empty when it did not start.
struct StandinProcess {
    explicit StandinProcess(const std::string& program);
    ~StandinProcess();
    StandinProcess(const StandinProcess&) = delete;
    StandinProcess& operator=(const StandinProcess&) = delete;
    // SIGTERM and wait; the exit status (128 + signal when killed by one).
    int stop();

    std::string url;
    int pid = -1;
};

}  // namespace noverra::test
