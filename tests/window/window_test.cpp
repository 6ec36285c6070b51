// The app's window: the embedded assets, the bridge's checks, the link opener, and
// the real window under Xvfb driven by WebKitWebDriver.
#include <signal.h>
#include <curl/curl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gl.hpp"
#include "support/fixture.hpp"
#include "window/webdriver.hpp"

namespace noverra::test {
namespace {

namespace fs = std::filesystem;
using app::Json;

// ---- the assets carried in the program ----

TEST(AssetsTest, ExactlyThePageOneScriptAndOneStyleSheet) {
    std::vector<std::string> paths;
    for (const auto& a : app::embedded_assets()) paths.emplace_back(a.path);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], "/index.html");
    EXPECT_TRUE(paths[1].starts_with("/assets/") && paths[1].ends_with(".js")) << paths[1];
    EXPECT_TRUE(paths[2].starts_with("/assets/") && paths[2].ends_with(".css")) << paths[2];

    auto page = app::serve_asset("/");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<title>Noverra</title>"), std::string::npos);
    EXPECT_NE(page->body.find("src=\"" + paths[1] + "\""), std::string::npos);
    EXPECT_NE(page->body.find("href=\"" + paths[2] + "\""), std::string::npos);
    EXPECT_EQ(app::serve_asset(paths[1])->content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(app::serve_asset(paths[2])->content_type, "text/css; charset=utf-8");
    // Stored compressed: each entry decompresses to its recorded size.
    for (const auto& a : app::embedded_assets()) {
        EXPECT_LT(a.size, a.raw_size) << a.path;
        EXPECT_EQ(app::serve_asset(a.path)->body.size(), a.raw_size) << a.path;
    }
}

TEST(AssetsTest, UnknownPathsAreNotServed) {
    for (const char* p : {"/index.htm", "/assets/", "/../index.html", "/assets/index.js/x", "index.html"})
        EXPECT_FALSE(app::serve_asset(p).ok()) << p;
}

TEST(AssetsTest, TestHostKeyIsWrittenIntoThePageAsText) {
    std::string page = app::page_with_key("<html><head><title>N</title></head></html>", "a&b<c>\"d");
    EXPECT_EQ(page, "<html><head><meta name=\"noverra-key\" content=\"a&amp;b&lt;c&gt;&quot;d\"><title>N</title></head></html>");
}

// ---- the bridge's checks ----

TEST(BridgeTest, MessagesRunOnlyFromTheAppPageWithTheKey) {
    const std::string key = "0123456789abcdefghij";
    const std::string call = R"({"key":"0123456789abcdefghij","kind":"invoke","name":"finish_tour","args":{}})";
    struct Case {
        const char* what;
        std::string uri, text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the app's page with the key", "noverra://localhost/index.html", call, true},
        {"the app's origin with a fragment", "noverra://localhost#x", call, true},
        {"no key", "noverra://localhost/index.html", R"({"kind":"invoke","name":"finish_tour"})", false},
        {"a wrong key", "noverra://localhost/index.html",
         R"({"key":"0123456789abcdefghiX","kind":"invoke","name":"finish_tour"})", false},
        {"a key's prefix", "noverra://localhost/index.html", R"({"key":"0123456789","kind":"invoke","name":"x"})", false},
        {"the key as a number", "noverra://localhost/index.html", R"({"key":1,"kind":"invoke","name":"x"})", false},
        {"another origin", "http://127.0.0.1:8080/", call, false},
        {"a look-alike host", "noverra://localhost.evil/index.html", call, false},
        {"another host of the scheme", "noverra://evil/index.html", call, false},
        {"a data page", "data:text/html,<p>x", call, false},
        {"no page", "", call, false},
        {"not JSON", "noverra://localhost/index.html", "finish_tour", false},
        {"an array", "noverra://localhost/index.html", "[1,2]", false},
        {"no command name", "noverra://localhost/index.html", R"({"key":"0123456789abcdefghij","kind":"invoke"})", false},
        {"arguments that are not an object", "noverra://localhost/index.html",
         R"({"key":"0123456789abcdefghij","kind":"invoke","name":"x","args":[1]})", false},
        {"an unknown kind", "noverra://localhost/index.html", R"({"key":"0123456789abcdefghij","kind":"eval"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::read_message(c.uri, key, c.text).ok(), c.accepted) << c.what;

    auto m = app::read_message("noverra://localhost/index.html", key,
                               R"({"key":"0123456789abcdefghij","kind":"invoke","name":"get_memory","args":{"id":"m1"}})");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->name, "get_memory");
    EXPECT_EQ(m->args.dump(), R"({"id":"m1"})");
    auto bare = app::read_message("noverra://localhost/", key, R"({"key":"0123456789abcdefghij","kind":"invoke","name":"x"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->args.dump(), "{}");
}

TEST(BridgeTest, LinkOpenerPassesOnlyWebMailAndPhoneLinks) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/a?b=c", true},
        {"HTTP://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+34123456789", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"noverra://localhost/index.html", false},
        {"data:text/html,x", false},
        {"ftp://example.com", false},
        {"-https://example.com", false},
        {"--help", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n", false},
        {"https:", false},
        {"https://", false},
        {"mailto:", false},
        {"example.com", false},
        {"", false},
    };
    for (const auto& [url, allowed] : cases) EXPECT_EQ(app::link_allowed(url), allowed) << url;
}

// ---- the GL the window draws with ----

TEST(GlTest, DrawsWithoutCompositingOnlyWhenEveryDeviceIsSoftware) {
    struct Case {
        std::vector<std::string> devices;  // each device's EGL extensions
        bool software_only;
    };
    const Case cases[] = {
        // A server under Xvfb: Mesa's software device alone.
        {{"EGL_MESA_device_software EGL_EXT_device_drm_render_node"}, true},
        // A GPU desktop: Mesa lists its software device beside the hardware one.
        {{"EGL_EXT_device_drm EGL_EXT_device_drm_render_node", "EGL_MESA_device_software"}, false},
        {{"EGL_NV_device_cuda EGL_EXT_device_drm"}, false},
        // EGL that cannot say keeps WebKit's default.
        {{}, false},
        {{""}, false},
        {{"EGL_MESA_device_software_not"}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& d : c.devices) shown += "[" + d + "]";
        EXPECT_EQ(app::software_rendering_only(c.devices), c.software_only) << shown;
    }
}

TEST(BridgeTest, EventScriptCarriesValidJsonEvenForInvalidUtf8) {
    std::string script = app::event_script("plugin-updated", Json{{"name", std::string("bad \xff byte")}});
    EXPECT_EQ(script, "window.__noverra_emit && window.__noverra_emit(\"plugin-updated\", "
                      "{\"name\":\"bad \xef\xbf\xbd byte\"});");
    EXPECT_EQ(app::event_script("usage-updated", nullptr),
              "window.__noverra_emit && window.__noverra_emit(\"usage-updated\", null);");
}

TEST(BridgeTest, KeyGoesIntoTheScriptAsAString) {
    std::string script = app::bridge_script("ab\"c\\d");
    EXPECT_NE(script.find("const key = \"ab\\\"c\\\\d\";"), std::string::npos);
}

// ---- the test host serves the same assets under the same headers ----

struct Fetched {
    long status = 0;
    std::string type, policy, body;
};

size_t keep(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

size_t keep_header(char* data, size_t size, size_t n, void* out) {
    auto* f = static_cast<Fetched*>(out);
    std::string line(data, size * n);
    auto value = [&](const char* name) {
        std::string v = line.substr(std::strlen(name));
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        return v;
    };
    if (line.rfind("Content-Type: ", 0) == 0) f->type = value("Content-Type: ");
    if (line.rfind("Content-Security-Policy: ", 0) == 0) f->policy = value("Content-Security-Policy: ");
    return size * n;
}

Fetched fetch(const std::string& url) {
    Fetched f;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keep_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &f);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status);
    curl_easy_cleanup(c);
    return f;
}

class DevhostAssetsTest : public NoverraTest {};

TEST_F(DevhostAssetsTest, ServesTheWindowsAssetsWithItsHeadersAndItsKeyInThePage) {
    RunOptions o;
    o.argv = {NOVERRA_DEVHOST_BIN};
    o.env = child_env();
    o.env["NOVERRA_DEVHOST_KEY"] = "k&y<1>";
    auto child = spawn_process(o);
    close(child.in);
    std::string address;
    char c;
    while (read(child.out, &c, 1) == 1 && c != '\n') address += c;
    ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;

    auto page = fetch(address);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_EQ(page.policy, app::kContentSecurityPolicy);
    EXPECT_EQ(page.body, app::page_with_key(app::serve_asset("/index.html")->body, "k&y<1>"));
    for (const auto& a : app::embedded_assets()) {
        auto f = fetch(address.substr(0, address.size() - 1) + std::string(a.path));
        EXPECT_EQ(f.status, 200) << a.path;
        EXPECT_EQ(f.type, app::content_type_for(a.path)) << a.path;
        EXPECT_EQ(f.policy, app::kContentSecurityPolicy) << a.path;
    }
    EXPECT_EQ(fetch(address + "assets/other.js").status, 404);
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    close(child.out);
    close(child.err);
}

// ---- the real window ----

class WindowTest : public NoverraTest {
protected:
    std::map<std::string, std::string> app_env() const {
        auto env = child_env();
        for (const char* k : {"DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR"})
            if (const char* v = std::getenv(k)) env[k] = v;
        env["PATH"] = (root / "bin").string() + ":" + env["PATH"];
        env["OPENED_LINKS"] = (root / "opened.txt").string();
        return env;
    }

    // A stand-in for the desktop's handler: records the links it is given.
    void fake_link_handler() const {
        write_file(root / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$OPENED_LINKS\"\n");
        chmod((root / "bin/xdg-open").c_str(), 0755);
    }

    std::optional<WebDriver> start_driver() const {
        fake_link_handler();
        return WebDriver::start(app_env(), root / "webdriver.log");
    }

    // A driver with a session on `binary`, its page up with the bridge defined.
    std::optional<WebDriver> drive(const std::string& binary = NOVERRA_APP_BIN,
                                   const std::vector<std::string>& args = {"--automation"}) const {
        auto d = start_driver();
        std::string why;
        if (!d) {
            ADD_FAILURE() << "WebKitWebDriver did not start";
            return std::nullopt;
        }
        if (!d->open(binary, args, &why)) {
            ADD_FAILURE() << "no session: " << why;
            return std::nullopt;
        }
        if (!d->wait_for("return !!window.__NOVERRA__ && !!document.querySelector('h1')")) {
            ADD_FAILURE() << "the page did not come up";
            return std::nullopt;
        }
        return d;
    }

    static bool can_drive() {
#ifdef NOVERRA_TEST_SWITCHES
        return std::getenv("DISPLAY") != nullptr;
#else
        return false;
#endif
    }

    std::optional<std::string> setting(const std::string& key) const {
        auto db = open_db();
        auto st = db.prepare("SELECT value FROM settings WHERE key = ?1");
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(st->bind(1, key).ok());
        if (!*st->step()) return std::nullopt;
        auto v = st->get_text(0);
        return v.ok() ? std::optional<std::string>(*v) : std::nullopt;
    }
};

#define REQUIRE_DRIVER()                                                                     \
    if (!can_drive()) GTEST_SKIP() << "needs a display and a build with NOVERRA_TEST_SWITCHES"

// Runs `script` (an async function body with `done`) and returns what it passed on.
Json run_async(WebDriver& d, const std::string& script) {
    auto r = d.execute_async(script);
    EXPECT_TRUE(r.ok()) << r.value.dump();
    return Json::parse(r.value.dump());
}

TEST_F(WindowTest, UnwritableDataFolderStopsBeforeAnyWindow) {
    write_file(root / "not-a-folder", "x");
    RunOptions o;
    o.argv = {NOVERRA_APP_BIN};
    o.env = child_env();
    o.env["NOVERRA_HOME"] = (root / "not-a-folder/data").string();
    // No display at all: had the app gone on to open its window, it would say so.
    o.kill_after_ms = 20000;
    auto r = run_process(o);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("could not open the Noverra database"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("display"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(WindowTest, OpensOneWindowTitledNoverraAtItsSize) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    RunOptions o;
    o.argv = {NOVERRA_APP_BIN};
    o.env = app_env();
    auto child = spawn_process(o);
    close(child.in);
    // GTK also makes a small unmapped leader window with the product's name: the
    // window is the one whose role is "main".
    const std::regex named(R"re(0x([0-9a-f]+) "Noverra": \([^)]*\)\s+(\d+)x(\d+))re");
    std::string size, hints;
    auto props = [&](const std::string& id) {
        RunOptions p;
        p.argv = {"/usr/bin/xprop", "-id", "0x" + id, "WM_NORMAL_HINTS", "WM_WINDOW_ROLE"};
        p.env = app_env();
        return run_process(p).out;
    };
    // GTK writes the size hints in more than one step: the minimum size can come a
    // moment after the window is listed, so both are read again until both are there.
    const auto complete = [&] { return !size.empty() && hints.find("minimum size") != std::string::npos; };
    for (int i = 0; i < 500 && !complete(); ++i) {
        RunOptions x;
        x.argv = {"/usr/bin/xwininfo", "-root", "-tree"};
        x.env = app_env();
        std::string tree = run_process(x).out;
        for (std::sregex_iterator it(tree.begin(), tree.end(), named), end; it != end; ++it) {
            std::string h = props((*it)[1].str());
            if (h.find("WM_WINDOW_ROLE(STRING) = \"main\"") == std::string::npos) continue;
            size = (*it)[2].str() + "x" + (*it)[3].str();
            hints = h;
        }
        if (!complete()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(size, "1240x820");
    EXPECT_NE(hints.find("minimum size: 920 by 600"), std::string::npos) << hints;
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    close(child.out);
    close(child.err);
}

// Saves what the X screen shows as a PNG; the number of distinct colours in it, or -1.
long screen_shot(const fs::path& png) {
    static const bool display = gtk_init_check(nullptr, nullptr);
    if (!display) return -1;
    GdkWindow* screen = gdk_get_default_root_window();
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(screen, 0, 0, gdk_window_get_width(screen), gdk_window_get_height(screen));
    if (!shot) return -1;
    std::set<uint32_t> colours;
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
        for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
            const guchar* p = pixels + static_cast<ptrdiff_t>(y) * stride + x * channels;
            colours.insert(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
        }
    bool saved = gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return saved ? static_cast<long>(colours.size()) : -1;
}

TEST_F(WindowTest, PageRendersFromTheAppSchemeUnderItsPolicy) {
    REQUIRE_DRIVER();
    auto d = drive();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->url(), "noverra://localhost/index.html");
    EXPECT_EQ(d->execute("return document.title").value, "Noverra");
    // The style sheet kept its type and applied: the spacing scale is defined on the root.
    EXPECT_EQ(d->execute("return getComputedStyle(document.documentElement).getPropertyValue('--s4').trim()").value,
              "16px");
    auto headers = run_async(*d, R"(const done = arguments[0];
        fetch('/index.html').then(r => done([r.headers.get('content-type'), r.headers.get('content-security-policy')]),
                                  e => done(String(e)));)");
    EXPECT_EQ(headers, Json::parse(R"(["text/html; charset=utf-8",
        "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:"])"));
    // The policy holds: an inline script never runs.
    d->execute("const s = document.createElement('script'); s.textContent = 'window.inlineRan = true';"
               "document.body.appendChild(s);");
    EXPECT_EQ(d->execute("return window.inlineRan === true").value, false);
    EXPECT_EQ(d->window_handles().size(), 1u);

    // The screenshot after the page's first painted frames.
    d->execute_async("const done = arguments[0];"
                     "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));");
    std::printf("the page reads: %s\n", d->execute("return document.body.innerText").value.dump().c_str());
    // Taken of the X screen: WebKit's own snapshot never answers when the view draws
    // without compositing, as it does on a machine without a GPU.
    fs::path shot = root.parent_path() / "window-screenshot.png";
    long colours = 0;
    for (int i = 0; i < 50 && colours <= 16; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        colours = screen_shot(shot);
    }
    std::printf("screenshot of the screen: %s (%ld colours)\n", shot.c_str(), colours);
    // Text on the page's background, not an empty screen.
    EXPECT_GT(colours, 16);
}

TEST_F(WindowTest, ClickInThePageRunsACommandWhoseEffectIsInTheStore) {
    REQUIRE_DRIVER();
    auto d = drive();
    ASSERT_TRUE(d);
    EXPECT_FALSE(setting("onboarding_done"));
    auto probe = run_async(*d, R"(const done = arguments[0];
        window.__NOVERRA__.invoke('onboarding_done', {}).then(v => done('ok'), e => done(String(e)));)");
    if (probe.dump().find("not available yet") != std::string::npos) GTEST_SKIP() << "onboarding_done is not built yet";

    // The onboarding wizard of a fresh store, walked to its end with Skip.
    for (const char* step : {"welcome", "scan", "ideas"}) {
        std::string card = std::string(".wizard-card[data-step='") + step + "']";
        const std::string button = card + " button.primary:not([disabled])";
        ASSERT_TRUE(d->wait_for("return !!document.querySelector(\"" + button + "\")")) << step;
        // The scan's numbers arrive while the step shows and move its button: a click
        // at the button's old place would miss, so the page's own element is clicked.
        d->execute("document.querySelector(\"" + button + "\").click()");
    }
    ASSERT_TRUE(d->wait_for("return !!document.querySelector(\".wizard-card[data-step='connect']\")"));
    d->click(d->find(".wizard-card[data-step='connect'] button:not(.primary)"));
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('.frame')"));
    EXPECT_TRUE(setting("onboarding_done"));
    auto round = run_async(*d, R"(const done = arguments[0];
        window.__NOVERRA__.invoke('tour_done', {}).then(v => done({ok: v}), e => done({err: e}));)");
    // The wizard hands over to the tour, which a fresh store has not seen yet.
    EXPECT_EQ(round, Json::parse(R"({"ok": false})"));
}

TEST_F(WindowTest, NamesTheDispatcherRefusesAreNotFound) {
    REQUIRE_DRIVER();
    auto d = drive();
    ASSERT_TRUE(d);
    for (const char* name : {"no_such_command", "", "app_info ", "__proto__"}) {
        auto r = d->execute_async(R"(const done = arguments[1];
            window.__NOVERRA__.invoke(arguments[0], {}).then(v => done({ok: v}), e => done({err: e}));)",
                                  WdJson::array({name}));
        EXPECT_EQ(r.value, WdJson::parse(R"({"err": "Command )" + std::string(name) + R"( not found"})")) << name;
    }
}

TEST_F(WindowTest, MessagesWithoutTheKeyOrFromAnotherOriginRunNothing) {
    REQUIRE_DRIVER();
    auto d = drive();
    ASSERT_TRUE(d);
    // The page's own call shows the message the bridge sends, key included.
    auto sent = run_async(*d, R"(const done = arguments[0];
        const port = window.webkit.messageHandlers.noverra, post = port.postMessage;
        port.postMessage = function (m) { window.lastMessage = m; return post.call(this, m); };
        const sent = () => done(window.lastMessage);
        window.__NOVERRA__.invoke('tour_done', {}).then(sent, sent);)");
    ASSERT_TRUE(sent.is_string());
    Json real = Json::parse(sent.get<std::string>());
    ASSERT_TRUE(real.contains("key"));
    std::string key = real["key"];

    const std::string post = R"(const done = arguments[1];
        window.webkit.messageHandlers.noverra.postMessage(arguments[0]).then(v => done({answer: v}), e => done({err: String(e)}));)";
    auto refused = [&](const Json& message) {
        auto r = d->execute_async(post, Json::array({message.dump()}));
        EXPECT_TRUE(r.ok()) << r.value.dump();
        std::string answer = r.value.value("answer", "");
        return answer.starts_with("erefused");
    };
    Json call = {{"kind", "invoke"}, {"name", "finish_tour"}, {"args", Json::object()}};
    EXPECT_TRUE(refused(call));
    Json wrong = call;
    wrong["key"] = std::string(key.size(), 'x');
    EXPECT_TRUE(refused(wrong));
    EXPECT_FALSE(setting("tour_done"));

    // Another origin in the same view, with the real key: still nothing runs.
    ASSERT_TRUE(d->navigate("data:text/html,<title>other</title><p>other origin</p>").ok());
    ASSERT_TRUE(d->wait_for("return document.title === 'other'"));
    EXPECT_EQ(d->execute("return typeof window.__NOVERRA__").value, "undefined");
    Json stolen = call;
    stolen["key"] = key;
    EXPECT_TRUE(refused(stolen));
    EXPECT_FALSE(setting("tour_done"));

    // The same message from the app's page gets through: the checks above refused
    // for the origin and the key, nothing else.
    ASSERT_TRUE(d->navigate("noverra://localhost/index.html").ok());
    ASSERT_TRUE(d->wait_for("return !!window.__NOVERRA__"));
    EXPECT_FALSE(refused(stolen));
}

TEST_F(WindowTest, LinkOpenerHandsOnlyWebAndMailLinksToTheDesktop) {
    REQUIRE_DRIVER();
    auto d = drive();
    ASSERT_TRUE(d);
    const std::vector<std::string> links = {"file:///etc/passwd", "javascript:document.title='ran'",
                                            "https://example.invalid/page", "mailto:someone@example.invalid",
                                            "noverra://localhost/index.html"};
    for (size_t i = 0; i < links.size(); ++i) {
        d->execute("const a = document.createElement('a'); a.id = 'l' + arguments[1]; a.href = arguments[0];"
                   "a.target = '_blank'; a.textContent = 'link ' + arguments[1];"
                   // Above anything the page shows, such as the onboarding wizard of a fresh store.
                   "a.style.cssText = 'display:block;position:relative;z-index:2147483647';"
                   "document.body.prepend(a);",
                   Json::array({links[i], i}));
        auto el = d->find("#l" + std::to_string(i));
        ASSERT_FALSE(el.empty());
        d->click(el);
    }
    // window.open asks for a new window too: none appears.
    d->execute("window.open('https://example.invalid/popup')");
    auto opened_file = root / "opened.txt";
    for (int i = 0; i < 250 && read_file(opened_file).find("mailto:") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(opened_file), "https://example.invalid/page\nmailto:someone@example.invalid\n");
    EXPECT_EQ(d->window_handles().size(), 1u);
    EXPECT_EQ(d->url(), "noverra://localhost/index.html");
    EXPECT_EQ(d->execute("return document.title").value, "Noverra");
}

TEST_F(WindowTest, LocalStorageSurvivesARestart) {
    REQUIRE_DRIVER();
    auto d = drive();
    ASSERT_TRUE(d);
    d->execute("localStorage.setItem('noverra.map.mode', JSON.stringify('table'))");
    d->close();
    // Give the closed app a moment to write its storage and end.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(d->open(NOVERRA_APP_BIN, {"--automation"}));
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('h1')"));
    EXPECT_EQ(d->execute("return localStorage.getItem('noverra.map.mode')").value, "\"table\"");
    EXPECT_TRUE(fs::exists(data / "webview"));
}

// The main road of a review in the real window: a proposed idea is accepted from the
// inbox with a real click, and the toast's Undo puts it back up for review.
TEST_F(WindowTest, InboxAcceptAndItsUndoReachTheStore) {
    REQUIRE_DRIVER();
    {
        auto db = open_db();
        ASSERT_TRUE(db.exec("INSERT INTO settings (key, value) VALUES ('onboarding_done', '2024-01-01T00:00:00Z'),"
                            " ('tour_done', '2024-01-01T00:00:00Z');"
                            "INSERT INTO projects (id, root, name, created_at) VALUES (1, '/srv/work/shop', 'shop', '2024-01-01T00:00:00Z');"
                            "INSERT INTO sessions (id, project_id, started_at, title) VALUES ('chat-1', 1, '2024-02-01T10:00:00Z', 'Fix the cart');"
                            "INSERT INTO memories (id, name, description, body, type, scope, project_id, status, author, origin_session,"
                            " created_at, updated_at, use_count) VALUES ('m10000001', 'Round prices once', '', 'Round once, at the end.',"
                            " 'feedback', 'project', 1, 'new', 'claude', 'chat-1', '2024-03-01T10:00:00Z', '2024-03-01T10:00:00Z', 0)")
                        .ok());
    }
    auto status = [&] {
        auto db = open_db();
        auto st = db.prepare("SELECT status || ':' || (SELECT group_concat(kind) FROM events WHERE memory_id = ?1)"
                             " FROM memories WHERE id = ?1");
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(st->bind(1, std::string("m10000001")).ok());
        if (!*st->step()) return std::string();
        auto v = st->get_text(0);
        return v.ok() ? *v : std::string();
    };
    auto until = [&](const std::string& want) {
        for (int i = 0; i < 100 && status() != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return status();
    };
    auto d = drive();
    ASSERT_TRUE(d);
    d->execute("[...document.querySelectorAll('nav .nav-button')].find(b => b.textContent.startsWith('To review')).click()");
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('.review-item button.primary')"));
    d->click(d->find(".review-item button.primary"));
    EXPECT_EQ(until("reviewed:approved"), "reviewed:approved");
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('.toast button')"));
    d->click(d->find(".toast button"));
    EXPECT_EQ(until("new:approved,reproposed"), "new:approved,reproposed");
    EXPECT_TRUE(d->wait_for("return !!document.querySelector('.review-item')"));
}

// A project dragged by its name onto another one, to group the two: the press must not
// start a text selection that paints the names under the pointer blue on the way.
TEST_F(WindowTest, DraggingAProjectByItsNameOntoAnotherSelectsNoText) {
    REQUIRE_DRIVER();
    {
        auto db = open_db();
        ASSERT_TRUE(db.exec("INSERT INTO settings (key, value) VALUES ('onboarding_done', '2024-01-01T00:00:00Z'),"
                            " ('tour_done', '2024-01-01T00:00:00Z');"
                            "INSERT INTO projects (id, root, name, created_at) VALUES"
                            " (1, '/srv/work/shop', 'shop', '2024-01-01T00:00:00Z'),"
                            " (2, '/srv/work/billing', 'billing', '2024-01-01T00:00:00Z');"
                            "INSERT INTO sessions (id, project_id, started_at, title) VALUES"
                            " ('chat-1', 1, '2024-02-01T10:00:00Z', 'Fix the cart'),"
                            " ('chat-2', 2, '2024-02-01T10:00:00Z', 'Send the invoices')")
                        .ok());
    }
    auto d = drive();
    ASSERT_TRUE(d);
    // Where shop's name is and where billing's cell is (the drop lands inside the cell,
    // past its name), once the map's opening move has ended (two reads agree).
    const std::string centres = R"(const at = (el) => {
            if (!el) return null;
            const b = el.getBoundingClientRect();
            return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)];
        };
        return [at(document.querySelector("[data-project='1'] .map-label")),
                at(document.querySelector("[data-project='2'] .map-label")),
                at(document.querySelector("[data-project='2'] circle"))];)";
    Json from, last;
    for (int i = 0; i < 100; ++i) {
        from = d->execute(centres).value;
        if (from.is_array() && !from[0].is_null() && !from[1].is_null() && !from[2].is_null() && from == last) break;
        last = from;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(from.is_array() && !from[0].is_null() && !from[1].is_null() && !from[2].is_null() && from == last)
        << from.dump();
    int x = from[0][0], y = from[0][1], name_x = from[1][0], name_y = from[1][1], to_x = from[2][0], to_y = from[2][1];
    auto move = [](int mx, int my) {
        return Json{{"type", "pointerMove"}, {"duration", 100}, {"x", mx}, {"y", my}, {"origin", "viewport"}};
    };
    Json steps = Json::array({{{"type", "pointerMove"}, {"duration", 0}, {"x", x}, {"y", y}, {"origin", "viewport"}},
                              {{"type", "pointerDown"}, {"button", 0}}, move(x + (name_x - x) / 4, y),
                              move((x + name_x) / 2, (y + name_y) / 2), move(name_x, name_y), move(to_x, to_y),
                              {{"type", "pointerUp"}, {"button", 0}}});
    auto r = d->call("POST", "/actions",
                     {{"actions", Json::array({{{"type", "pointer"}, {"id", "mouse"},
                                                {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}})}});
    ASSERT_TRUE(r.ok()) << r.value.dump();
    EXPECT_EQ(d->execute("return window.getSelection().toString()").value, Json(""));
    // And the drag did what it is for: the two projects are grouped.
    auto linked = [&] {
        auto db = open_db();
        auto st = db.prepare("SELECT COUNT(*) FROM project_links WHERE a = 1 AND b = 2");
        return st.ok() && *st->step() && st->get_int(0).ok() && *st->get_int(0) == 1;
    };
    for (int i = 0; i < 100 && !linked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(linked());
}

TEST_F(WindowTest, EventFromABackgroundThreadReachesThePageListener) {
    REQUIRE_DRIVER();
    fs::path fifo = root / "events";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto d = drive(NOVERRA_WINDOW_HOST_BIN, {"--automation", "--events", fifo.string()});
    ASSERT_TRUE(d);
    d->execute("window.heard = []; window.__NOVERRA__.listen('plugin-updated', p => window.heard.push(p));");
    {
        std::ofstream f(fifo);
        f << "plugin-updated {\"installed\":true,\"plugin_version\":\"0.6.10\",\"note\":\"caf\xc3\xa9\"}\n";
    }
    ASSERT_TRUE(d->wait_for("return window.heard.length === 1"));
    EXPECT_EQ(d->execute("return window.heard[0]").value,
              WdJson::parse(R"({"installed":true,"plugin_version":"0.6.10","note":"café"})"));
    // The page's own listener tells the user in a toast.
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('.toast')"));
    EXPECT_EQ(d->execute("return document.querySelector('.toast span').textContent").value,
              "Claude Code plugin updated to version 0.6.10. Restart open Claude Code sessions to use it.");
}

// The setup step's plugin refresher runs Claude Code's CLI: it starts only once the
// page is up, so it leaves the processor to the web view's start, and the page hears
// its `plugin-updated`.
TEST_F(WindowTest, PluginRefresherRunsOnceThePageIsUpAndThePageHearsIt) {
    REQUIRE_DRIVER();
    // A Claude Code with the plugin of an older app: the refresher reinstalls it. The
    // fake stamps each call and holds the update until the test lets it go.
    fs::path fake = root / "fake";
    fs::create_directories(fake);
    const std::string list = R"([{"id":"noverra@noverra","version":")";
    write_file(fake / "list.json", list + R"(0.0.1","scope":"user","enabled":true}])");
    write_file(fake / "list-after.json", list + NOVERRA_APP_VERSION + R"(","scope":"user","enabled":true}])");
    const std::string dir = fake.string();
    fs::create_directories(home / ".local/bin");
    write_file(home / ".local/bin/claude",
               "#!/bin/sh\ndate +%s%3N >> '" + dir + "/stamps'\ncase \"$*\" in\n"
               "  --version) echo '2.1.348 (Claude Code)' ;;\n"
               "  'plugin list --json') cat '" + dir + "/list.json' ;;\n"
               "  'plugin update noverra@noverra')\n"
               "    i=0; while [ ! -e '" + dir + "/go' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
               "    cp '" + dir + "/list-after.json' '" + dir + "/list.json' ;;\n"
               "esac\n");
    chmod((home / ".local/bin/claude").c_str(), 0755);

    auto d = drive();  // the page's heading is drawn once its listeners are set
    ASSERT_TRUE(d);
    // Ms since the epoch, as the fake's stamps: the page's scripts could run from then on.
    auto page_up = d->execute("return Math.floor(performance.timeOrigin + "
                              "performance.getEntriesByType('navigation')[0].domInteractive)");
    ASSERT_TRUE(page_up.ok());
    for (int i = 0; i < 200 && !fs::exists(fake / "stamps"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream stamps(fake / "stamps");
    long long first = 0;
    ASSERT_TRUE(stamps >> first) << "the refresher never asked Claude Code";
    EXPECT_GE(first, page_up.value.get<long long>());

    write_file(fake / "go", "");
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('.toast')", 20000));
    EXPECT_EQ(d->execute("return document.querySelector('.toast span').textContent").value,
              std::string("Claude Code plugin updated to version ") + NOVERRA_APP_VERSION +
                  ". Restart open Claude Code sessions to use it.");
}

}  // namespace
}  // namespace noverra::test
