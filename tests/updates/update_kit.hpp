// What the update tests make with real tools: minisign key pairs and signatures,
// .tar.gz archives made by tar, and a loopback HTTP server that serves the manifest
// and the archives and remembers what it was asked.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/support/app_fixture.hpp"

namespace httplib {
class Server;
}

namespace noverra::test {

// A minisign key pair made by `minisign -G -W` in a folder of its own.
struct SigningKey {
    std::filesystem::path pub_file, secret_file;
    std::string pubkey;  // Base64 of the public key file, as the app is configured
};
SigningKey make_signing_key();
// One key pair for the whole test program: making keys is slow under sanitizers.
const SigningKey& test_key();

// The Base64 of the signature file `minisign -S` writes for `data` with this
// trusted comment; `legacy` signs the data itself instead of its hash.
std::string minisign(const SigningKey& key, const std::string& data, const std::string& trusted_comment,
                     bool legacy = false);

std::string base64(const std::string& bytes);
std::string base64_decoded(const std::string& text);

// A .tar.gz made by tar of the given files (name -> content, executable), with
// extra tar arguments before the names.
std::string make_archive(const std::map<std::string, std::string>& files,
                         const std::vector<std::string>& tar_args = {"--format=ustar"});

// A manifest offering `version` for linux-x86_64 at `url` with `signature`.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature);

// Serves fixed answers on 127.0.0.1. Paths not put answer 404.
class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    void put(const std::string& path, std::string body, int status = 200);
    // Announces `claimed` bytes, sends `body` and closes the connection.
    void put_cut_short(const std::string& path, std::string body, size_t claimed);
    // Requests for `path` wait until release() (a download in progress).
    void hold(const std::string& path);
    void release();
    // Blocks until a request for a held path is waiting.
    bool wait_held(int timeout_ms);

    std::string url(const std::string& path) const;
    std::vector<std::string> requests() const;
    size_t count(const std::string& path) const;

private:
    struct Answer {
        std::string body;
        int status = 200;
        size_t claimed = 0;  // > body.size(): cut short
    };
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> log_;
    std::string held_;
    bool released_ = false;
    int waiting_ = 0;
};

}  // namespace noverra::test
