// What the cloud tests of the app share: environment variables set for one test
// and put back afterwards, and a service address where nothing answers.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace noverra::test {

// Nothing listens there: every request fails without an answer ("offline").
inline constexpr const char* DOWN_URL = "http://127.0.0.1:1";

class EnvGuard {
public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    void set(const char* name, const std::string& value) {
        if (!saved_.count(name)) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace noverra::test
