// A small W3C WebDriver client for WebKitWebDriver, enough to drive the app's
// window from a test or a benchmark: start the driver, open a session on a program,
// navigate, run scripts, find and click elements.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace noverra::test {

using WdJson = nlohmann::json;

struct WdReply {
    long status = 0;     // HTTP status; 0 when the driver could not be reached
    WdJson value;        // the reply's "value"
    std::string error;   // the WebDriver error code, empty on success
    bool ok() const { return status == 200 && error.empty(); }
};

class WebDriver {
public:
    // Starts /usr/bin/WebKitWebDriver on a free loopback port with `env` as its whole
    // environment (the browser it starts inherits it); its log goes to `log`.
    static std::optional<WebDriver> start(const std::map<std::string, std::string>& env,
                                          const std::filesystem::path& log);
    WebDriver(WebDriver&& other) noexcept;
    WebDriver& operator=(WebDriver&&) = delete;
    ~WebDriver();

    // Opens a session on `binary` started with `args`; false when none opened.
    bool open(const std::string& binary, const std::vector<std::string>& args, std::string* why = nullptr);
    // Ends the session: the driver closes the browsing context, and the program with it.
    void close();
    bool has_session() const { return !session_.empty(); }

    WdReply call(const std::string& method, const std::string& path, const WdJson& body = nullptr);
    WdReply navigate(const std::string& url);
    std::string url();
    // Runs `script` as a function body with `args`; the reply's value is its result.
    WdReply execute(const std::string& script, const WdJson& args = WdJson::array());
    // Runs `script` with the callback as the last argument.
    WdReply execute_async(const std::string& script, const WdJson& args = WdJson::array());
    // The element id of the first match of a CSS selector, or empty.
    std::string find(const std::string& css);
    WdReply click(const std::string& element);
    // The page as a PNG file.
    std::vector<std::string> window_handles();
    // Waits until the script returns true (checked every 20 ms).
    bool wait_for(const std::string& script, int timeout_ms = 10000);

private:
    WebDriver() = default;
    int pid_ = -1;
    int port_ = 0;
    std::string session_;
};

}  // namespace noverra::test
