/*
 * Runs WebKitWebDriver as a child process and drives it with JSON over loopback HTTP. Requests go
 * through http(), which turns transport results and driver errors into one WdReply; call() adds
 * the session prefix for commands. The order is start(), open(), commands, and then close() or the
 * destructor, which ends the session before it stops the process. The object owns that process,
 * and moving it hands the ownership on.
 */
#include "window/webdriver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace noverra::test {

namespace {

constexpr const char* DRIVER = "/usr/bin/WebKitWebDriver";
// The fixed member name under which the W3C WebDriver standard returns an element reference.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// Binding to port 0 lets the kernel choose a port, which getsockname then reads back. The socket
// is closed so that the driver can bind the port itself; 0 means failure.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// libcurl may deliver a body in several pieces, so this appends. Returning a count other than the
// one received would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Sends one request. If the transfer fails, status stays 0 and ok() is false; body is used for
// POST only.
WdReply http(int port, const std::string& method, const std::string& path, const WdJson& body, long timeout_s) {
    WdReply reply;
    CURL* curl = curl_easy_init();
    if (!curl) return reply;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path, text, payload;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    // Keeps a proxy set in the environment from taking requests meant for the loopback address.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
        // WebDriver expects a JSON object with a POST, so a null body is sent as {}. libcurl does
        // not copy POSTFIELDS, so payload is declared outside this block and lives until the
        // transfer ends.
        payload = body.is_null() ? "{}" : body.dump();
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // Parsing without exceptions gives a discarded value for text that is not JSON; status is
        // then still set, but value stays null.
        WdJson parsed = WdJson::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("value")) {
            reply.value = parsed["value"];
            if (reply.value.is_object() && reply.value.contains("error") && reply.value["error"].is_string())
                reply.error = reply.value["error"].get<std::string>();
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

}  // namespace

std::optional<WebDriver> WebDriver::start(const std::map<std::string, std::string>& env,
                                          const std::filesystem::path& log) {
    WebDriver d;
    d.port_ = free_port();
    if (d.port_ == 0) return std::nullopt;
    std::vector<std::string> args = {DRIVER, "--port=" + std::to_string(d.port_), "--host=127.0.0.1"};
    std::vector<std::string> envs;
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    // execve needs null-terminated arrays of pointers. They point into args and envs, which must
    // not change from here on.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The descriptor closes on exec, but its dup2 copies on 1 and 2 do not inherit that flag and
    // stay open in the driver.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        setpgid(0, 0);  // the driver and the program it starts end together
        int in = ::open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execve(DRIVER, argv.data(), envp.data());
        // Reached only if execve fails; _exit ends the child without running the parent's exit
        // handlers or flushing its copied buffers.
        _exit(127);
    }
    if (out >= 0) ::close(out);
    d.pid_ = pid;
    // Up to 500 tries with 10 ms pauses, about 5 s when connections are refused at once.
    for (int i = 0; i < 500; ++i) {
        auto r = http(d.port_, "GET", "/status", nullptr, 2);
        if (r.status == 200 && r.value.value("ready", false)) return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // pid_ is already set, so destroying d here also stops the driver that did not become ready.
    return std::nullopt;
}

// Clearing the source's pid and session keeps its destructor from stopping the driver that the new
// object now owns.
WebDriver::WebDriver(WebDriver&& other) noexcept
    : pid_(other.pid_), port_(other.port_), session_(std::move(other.session_)) {
    other.pid_ = -1;
    other.session_.clear();
}

WebDriver::~WebDriver() {
    if (pid_ <= 0) return;
    close();
    // A negative pid signals the whole process group, which start() created with setpgid. The
    // group gets about 2 s (200 waits of 10 ms) before SIGKILL.
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

bool WebDriver::open(const std::string& binary, const std::vector<std::string>& args, std::string* why) {
    WdJson caps = {{"capabilities",
                    {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto r = http(port_, "POST", "/session", caps, 60);
    // On failure session_ is left as it was, and why receives the status and the driver's reply.
    if (!r.ok() || !r.value.contains("sessionId")) {
        if (why) *why = "status " + std::to_string(r.status) + ": " + r.value.dump();
        return false;
    }
    session_ = r.value["sessionId"].get<std::string>();
    return true;
}

// The id is cleared whatever the driver answers, so a second call, such as the destructor's, does
// nothing.
void WebDriver::close() {
    if (session_.empty()) return;
    http(port_, "DELETE", "/session/" + session_, nullptr, 30);
    session_.clear();
}

// Needs an open session, since its id becomes part of the path; path itself starts with a slash.
WdReply WebDriver::call(const std::string& method, const std::string& path, const WdJson& body) {
    return http(port_, method, "/session/" + session_ + path, body, 60);
}

WdReply WebDriver::navigate(const std::string& url) { return call("POST", "/url", {{"url", url}}); }

std::string WebDriver::url() {
    auto r = call("GET", "/url");
    return r.ok() && r.value.is_string() ? r.value.get<std::string>() : "";
}

WdReply WebDriver::execute(const std::string& script, const WdJson& args) {
    return call("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

WdReply WebDriver::execute_async(const std::string& script, const WdJson& args) {
    return call("POST", "/execute/async", {{"script", script}, {"args", args}});
}

std::string WebDriver::find(const std::string& css) {
    auto r = call("POST", "/element", {{"using", "css selector"}, {"value", css}});
    // No match and a failed request both give an empty string.
    if (!r.ok() || !r.value.is_object() || !r.value.contains(ELEMENT_KEY)) return "";
    return r.value[ELEMENT_KEY].get<std::string>();
}

WdReply WebDriver::click(const std::string& element) { return call("POST", "/element/" + element + "/click", {}); }

std::vector<std::string> WebDriver::window_handles() {
    std::vector<std::string> out;
    auto r = call("GET", "/window/handles");
    if (r.ok() && r.value.is_array())
        for (const auto& h : r.value) out.push_back(h.get<std::string>());
    return out;
}

// A failed script counts as not yet true and is tried again. The deadline is checked between
// tries, so a slow request can outlast it, and a timeout of 0 returns false without running the
// script.
bool WebDriver::wait_for(const std::string& script, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        auto r = execute(script);
        if (r.ok() && r.value.is_boolean() && r.value.get<bool>()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace noverra::test
