/*
 * Builds the inputs for the updater tests with real tools and serves them over loopback http. Keys
 * and signatures come from minisign and archives from tar, each run in a fresh folder; the results
 * are read back into strings, with keys and signatures wrapped in Base64 as the manifest and
 * settings carry them. A test usually packs an archive, signs its bytes, puts the signature in a
 * manifest and hands both to the server. The server answers on its own thread, so its answers,
 * request log and hold state are shared with the test under one mutex.
 */
#include "updates/update_kit.hpp"

#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>

namespace noverra::test {

namespace fs = std::filesystem;

namespace {

RunResult run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
    RunOptions o;
    o.argv = argv;
    // PATH is copied only when it is set, because a string can't be built from a null pointer.
    if (const char* p = std::getenv("PATH")) o.env["PATH"] = p;
    o.cwd = cwd;
    return run_process(o);
}

// The first folder that has the tool wins. If none has it, the bare name is returned.
std::string tool_path(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        fs::path p = fs::path(dir) / name;
        if (fs::exists(p)) return p.string();
    }
    return name;
}

}  // namespace

std::string base64(const std::string& bytes) {
    // The length macro counts the closing NUL: 3 bytes need 4 characters but give 5, so one is cut
    // off again below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the final NUL
    return out;
}

std::string base64_decoded(const std::string& text) {
    // Decoding turns 4 characters into at most 3 bytes, so the text's own length is always enough
    // room. No characters are set to be ignored, so even a trailing newline counts as an error.
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        ADD_FAILURE() << "not Base64: " << text;
    out.resize(len);
    return out;
}

SigningKey make_signing_key() {
    fs::path dir = fresh_test_dir("minisign-key");
    SigningKey k{dir / "test.pub", dir / "test.key", ""};
    // -W makes a key without a password, so neither this run nor later signing stops to ask for
    // one. The folder is kept, since signing reads the secret key file from it.
    auto r = run_tool({tool_path("minisign"), "-G", "-W", "-p", k.pub_file.string(), "-s", k.secret_file.string()},
                      dir);
    EXPECT_EQ(r.status, 0) << "minisign -G: " << r.err;
    k.pubkey = base64(read_file(k.pub_file));
    return k;
}

const SigningKey& test_key() {
    // Made on first use and then shared by the whole test process, so signatures and the public
    // key from separate calls belong together.
    static const SigningKey key = make_signing_key();
    return key;
}

std::string minisign(const SigningKey& key, const std::string& data, const std::string& trusted_comment,
                     bool legacy) {
    fs::path dir = fresh_test_dir("minisign-sign");
    fs::path file = dir / "archive.tar.gz";
    write_file(file, data);
    // -t replaces minisign's default trusted comment, so the signature names a version only when
    // the test's comment does.
    std::vector<std::string> argv{tool_path("minisign"), "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                  "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    auto r = run_tool(argv, dir);
    EXPECT_EQ(r.status, 0) << "minisign -S: " << r.err;
    std::string sig = read_file(fs::path(file.string() + ".minisig"));
    fs::remove_all(dir);
    return base64(sig);
}

std::string make_archive(const std::map<std::string, std::string>& files, const std::vector<std::string>& tar_args) {
    fs::path dir = fresh_test_dir("archive");
    fs::path content = dir / "content";
    fs::create_directories(content);
    // The names added below are relative to the content folder because -C comes before them. The
    // test's extra options also go ahead of the names.
    std::vector<std::string> argv{tool_path("tar"), "-czf", (dir / "out.tar.gz").string(), "-C", content.string()};
    argv.insert(argv.end(), tar_args.begin(), tar_args.end());
    for (const auto& [name, text] : files) {
        fs::path p = content / name;
        // A text such as symlink:/bin/sh becomes a link to /bin/sh; 8 is the length of the prefix.
        if (text.rfind("symlink:", 0) == 0) {
            fs::create_symlink(text.substr(8), p);
        } else {
            write_file(p, text);
            ::chmod(p.c_str(), 0755);
        }
        argv.push_back(name);
    }
    auto r = run_tool(argv, dir);
    EXPECT_EQ(r.status, 0) << "tar: " << r.err;
    std::string bytes = read_file(dir / "out.tar.gz");
    fs::remove_all(dir);
    return bytes;
}

std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
    Json m = Json::object();
    m["version"] = version;
    m["notes"] = "Release " + version;
    m["pub_date"] = "2025-01-02T03:04:05Z";
    // A second platform with different values makes a reader that picks the wrong entry visible.
    m["platforms"]["darwin-aarch64"] = {{"url", "https://example.invalid/mac.tar.gz"}, {"signature", "x"}};
    m["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
    return m.dump();
}

UpdateServer::UpdateServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        Answer a;
        bool found;
        {
            std::unique_lock lk(mu_);
            log_.push_back(req.path);
            if (req.path == held_) {
                ++waiting_;
                cv_.notify_all();
                // The request is logged and counted before it waits. Waiting gives up the mutex,
                // so the test can still change answers or call release meanwhile.
                cv_.wait(lk, [this] { return released_; });
            }
            auto it = answers_.find(req.path);
            found = it != answers_.end();
            // The answer is copied under the lock, so the body can be sent after the lock is gone
            // even if the test replaces it.
            if (found) a = it->second;
        }
        if (!found) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.status = a.status;
        // Announces more bytes than it has. With 1000 bytes and 4096 claimed, the first call sends
        // 1000 and the next starts at offset 1000, returns false and cuts the download short. The
        // body is shared because the provider runs after this handler has returned.
        if (a.claimed > a.body.size()) {
            auto body = std::make_shared<std::string>(std::move(a.body));
            res.set_content_provider(a.claimed, "application/octet-stream",
                                     [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                         if (offset >= body->size()) return false;  // closes the connection
                                         sink.write(body->data() + offset, std::min(length, body->size() - offset));
                                         return true;
                                     });
            return;
        }
        res.set_content(a.body, "application/octet-stream");
    });
    // Binding happens before the thread starts, so the port is known and url works once the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

UpdateServer::~UpdateServer() {
    // Held requests are let go first; a handler still waiting would keep the join below from ever
    // finishing.
    release();
    server_->stop();
    thread_.join();
}

void UpdateServer::put(const std::string& path, std::string body, int status) {
    std::lock_guard lk(mu_);
    answers_[path] = Answer{std::move(body), status, 0};
}

void UpdateServer::put_cut_short(const std::string& path, std::string body, size_t claimed) {
    std::lock_guard lk(mu_);
    answers_[path] = Answer{std::move(body), 200, claimed};
}

// Only one path is held at a time; a second call replaces the first.
void UpdateServer::hold(const std::string& path) {
    std::lock_guard lk(mu_);
    held_ = path;
    released_ = false;
}

void UpdateServer::release() {
    {
        std::lock_guard lk(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

// Returns false if no request was held before the timeout. The count is never lowered here, so it
// covers requests held earlier too.
bool UpdateServer::wait_held(int timeout_ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return waiting_ > 0; });
}

std::string UpdateServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> UpdateServer::requests() const {
    std::lock_guard lk(mu_);
    return log_;
}

size_t UpdateServer::count(const std::string& path) const {
    std::lock_guard lk(mu_);
    return size_t(std::count(log_.begin(), log_.end(), path));
}

}  // namespace noverra::test
