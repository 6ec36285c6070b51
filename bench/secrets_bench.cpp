// Time of the idea check (lengths and secret scan) on ordinary, largest and
// hostile texts; prints the median and the slowest of many runs per case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "noverra/secrets.hpp"

namespace {

// Adds whole copies of s while the next one still fits, so the result can be shorter than total:
// the 97-character prose with total 600 gives six copies, 582 characters. s must not be empty, or
// the length never grows and the loop never ends.
std::string repeat(const std::string& s, size_t total) {
    std::string out;
    while (out.size() + s.size() <= total) out += s;
    return out;
}

void run(const char* what, const std::string& name, const std::string& description, const std::string& body,
         int rounds) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        // Building the IdeaTexts argument falls inside the measured span; storing the result in us
        // does not, because the clock is read first.
        auto t0 = std::chrono::steady_clock::now();
        auto st = noverra::validate_memory(name, description, body, noverra::IdeaTexts{name, description, body});
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        (void)st;
    }
    std::sort(us.begin(), us.end());
    // With 300 rounds the median is element 150 of the sorted times, the upper of the two middle
    // ones. rounds must be at least 1, since back() needs an element.
    std::printf("%-40s %8zu chars  median %9.1f us  max %9.1f us\n", what, name.size() + description.size() + body.size(),
                us[us.size() / 2], us.back());
}

}  // namespace

int main() {
    const std::string prose =
        "Deploys go through make deploy; the staging database is refreshed nightly from a sanitized dump. ";
    run("typical idea", "Deploy steps", "How the service is deployed", repeat(prose, 600), 2000);
    run("largest idea, prose", std::string(120, 'n'), repeat(prose, 400), repeat(prose, 8000), 300);
    run("largest idea, one long word", "n", "", std::string(8000, 'a'), 300);
    run("largest idea, token starts", "n", "", repeat("eyJ-", 8000), 300);
    run("largest idea, scheme runs", "n", "", repeat("1a-", 8000), 300);
    run("largest idea, key words", "n", "", repeat("pwd ", 8000), 300);
    run("edited import, 200k long word", "n", "", std::string(200000, 'a'), 20);
    run("edited import, 200k prose", "n", "", repeat(prose, 200000), 20);
    return 0;
}
