// The cloud client's hot paths: sealing and opening a 2 KB item, deriving item
// ids for a whole store, and one call to the stand-in service on a kept
// connection. Prints the median (and slowest) of many runs; targets beside them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sodium.h>

#include "noverra/cloud.hpp"
#include "standin.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

struct Figures {
    double median = 0;
    double max = 0;
};

template <class F>
Figures time_us(int rounds, F&& f) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        auto t0 = clock_type::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us.back()};
}

void print(const char* what, Figures f, const char* unit, double scale, const char* target) {
    std::printf("%-46s median %9.3f %s  max %9.3f %s  (target %s)\n", what, f.median / scale, unit, f.max / scale,
                unit, target);
}

}  // namespace

int main() {
    using namespace noverra;
    const SyncKey key = new_sync_key();

    // A 2 KB envelope: an idea with a long body.
    Envelope idea{"memory", "m0a1b2c3d", nlohmann::json{{"name", "Deploy steps"}, {"body", std::string(1900, 'x')}}};
    const std::string plain = write_envelope(idea);
    const std::string id = sync_item_id(key, idea.kind, idea.key);
    std::printf("item plaintext: %zu bytes\n", plain.size());

    // The cipher alone, for a scale that does not depend on the machine's load:
    // sealing and opening cost it plus the nonce, the Base64 and the JSON.
    std::string cipher(plain.size() + 16, '\0');
    unsigned char nonce[24] = {};
    unsigned long long cipher_len = 0;
    print("  the cipher alone on 2 KB (reference)", time_us(20000, [&] {
              crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(cipher.data()), &cipher_len,
                                                         reinterpret_cast<const unsigned char*>(plain.data()),
                                                         plain.size(), nullptr, 0, nullptr, nonce, key.data());
          }),
          "us", 1, "-");

    std::string payload;
    print("seal a 2 KB item", time_us(20000, [&] { payload = seal_item(key, id, plain); }), "us", 1, "<= 5 us");
    size_t opened = 0;
    print("open a 2 KB item", time_us(20000, [&] { opened += open_item(key, id, payload).ok(); }), "us", 1,
          "<= 5 us");
    if (opened != 20000) std::printf("  (opening failed %zu times)\n", 20000 - opened);

    std::vector<std::string> keys;
    for (int i = 0; i < 10000; ++i) keys.push_back(std::string("m").append(std::to_string(10000000 + i)));
    size_t sum = 0;
    print("10,000 item ids", time_us(50, [&] {
              for (const auto& k : keys) sum += sync_item_id(key, "memory", k).size();
          }),
          "ms", 1000, "<= 10 ms");

    test::CloudStandin service;
    const std::string token = service.add_device();
    CloudClient client = cloud_client(service.url(), token);
    const nlohmann::json body = {{"limit", 500}, {"since", 0}};
    size_t failures = 0;
    // The first call opens the connection; the rest reuse it.
    failures += !cloud_call(client, "POST", "/v1/sync/pull", body).ok();
    print("cloud_call round trip (kept connection)", time_us(2000, [&] {
              failures += !cloud_call(client, "POST", "/v1/sync/pull", body).ok();
          }),
          "ms", 1000, "<= 1 ms median");
    if (failures) std::printf("  (%zu calls failed)\n", failures);
    return sum == 0;
}
