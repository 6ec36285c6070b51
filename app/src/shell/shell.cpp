#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/gl.hpp"

namespace noverra::app {
namespace {

namespace fs = std::filesystem;

// The window settings and what the web view needs before it exists.
struct ShellConfig {
    std::string title = "Noverra";
    std::string role = "main";
    int width = 1240, height = 820;
    int min_width = 920, min_height = 600;
    std::string user_script;
    fs::path web_data, web_cache;  // the web view's storage: localStorage survives a restart
};

Result<ShellConfig> build_config(const AppState& app) {
    ShellConfig c;
    c.user_script = bridge_script(app.invoke_key);
    c.web_data = app.data_dir.path / "webview" / "data";
    c.web_cache = app.data_dir.path / "webview" / "cache";
    for (const auto& dir : {c.web_data, c.web_cache}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Error("could not create " + dir.string() + ": " + ec.message());
    }
    return c;
}

// A helper thread with an 8 MiB stack, started now and joined when its result is needed.
class LargeStackThread {
public:
    explicit LargeStackThread(std::function<void()> fn) : fn_(std::move(fn)) {
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return;
        pthread_attr_setstacksize(&attr, 8u << 20);
        started_ = pthread_create(
                       &thread_, &attr,
                       [](void* p) -> void* {
                           (*static_cast<std::function<void()>*>(p))();
                           return nullptr;
                       },
                       &fn_) == 0;
        pthread_attr_destroy(&attr);
    }
    LargeStackThread(const LargeStackThread&) = delete;
    LargeStackThread& operator=(const LargeStackThread&) = delete;
    ~LargeStackThread() { (void)join(); }

    // False when the thread never ran.
    bool join() {
        if (!started_) return false;
        if (!joined_) joined_ = pthread_join(thread_, nullptr) == 0;
        return joined_;
    }

private:
    std::function<void()> fn_;
    pthread_t thread_{};
    bool started_ = false;
    bool joined_ = false;
};

// The setup step's threads set to work at once (the plugin refresher runs Claude Code's
// CLI), which on a small machine takes the processor from the web view's own start.
// So the step runs once the page is up, at its first call, and at the latest this long
// after the window was made, should the page never call.
constexpr guint SETUP_AT_LATEST_MS = 30000;

struct Shell {
    AppState* app = nullptr;
    WindowOptions options;
    ShellConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;  // null once the window is gone
    bool setup_called = false;
    guint setup_timer = 0;
    int status = 0;  // the process's exit status once the loop ends
};

void run_setup(Shell& shell) {
    if (shell.setup_called) return;
    shell.setup_called = true;
    if (shell.setup_timer) g_source_remove(shell.setup_timer);
    shell.setup_timer = 0;
    if (!shell.options.setup) return;
    auto started = shell.options.setup(*shell.app);
    if (started) return;
    std::fprintf(stderr, "noverra-app: could not start: %s\n", started.error().full_form().c_str());
    shell.status = 1;
    if (shell.window) gtk_widget_destroy(shell.window);  // ends the loop
}

std::string view_uri(const Shell& shell) {
    if (!shell.view) return {};
    const char* uri = webkit_web_view_get_uri(shell.view);
    return uri ? uri : "";
}

// ---- assets under the app's scheme ----

void serve_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = serve_asset(path ? path : "/");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, asset.error().short_form().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    std::string type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // With headers of our own the type must be among them too, or style sheets lose it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- answers to the page, always on the main thread ----

struct PendingAnswer {
    JSCContext* js;
    WebKitScriptMessageReply* reply;
    Answer answer;
};

gboolean deliver_answer(gpointer data) {
    std::unique_ptr<PendingAnswer> p(static_cast<PendingAnswer*>(data));
    std::string text = (p->answer.ok ? "o" : "e") + p->answer.text;
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(p->js, bytes);
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->js);
    return G_SOURCE_REMOVE;
}

void answer_now(JSCValue* message, WebKitScriptMessageReply* reply, Answer answer) {
    auto* p = new PendingAnswer{JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                webkit_script_message_reply_ref(reply), std::move(answer)};
    deliver_answer(p);
}

// ---- the link opener ----

void open_link(const std::string& url) {
    if (!link_allowed(url)) return;
    // The desktop's handler, without a shell; the URL is one argument that cannot
    // start with "-".
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                       nullptr, &error)) {
        std::fprintf(stderr, "noverra-app: could not open a link: %s\n", error->message);
        g_error_free(error);
    }
}

// ---- the invoke bridge ----

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    }
    auto message = read_message(view_uri(*shell), shell->app->invoke_key, text);
    if (!message) {
        answer_now(value, reply, {false, message.error().short_form()});
        return TRUE;
    }
    if (message->kind == BridgeMessage::Kind::Open) {
        open_link(message->url);
        answer_now(value, reply, {true, "null"});
        return TRUE;
    }
    auto* pending = new PendingAnswer{JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                      webkit_script_message_reply_ref(reply), {}};
    std::string name = message->name;
    bool found = shell->options.dispatch(*shell->app, name, std::move(message->args), [pending](Answer answer) {
        pending->answer = std::move(answer);
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_answer, pending, nullptr);
    });
    if (!found) {
        pending->answer = {false, not_found_text(name)};
        deliver_answer(pending);
    }
    run_setup(*shell);  // the page is up
    return TRUE;
}

// ---- events from any thread ----

struct PendingEvent {
    std::shared_ptr<Shell> shell;
    std::string script;
};

gboolean deliver_event(gpointer data) {
    auto* e = static_cast<PendingEvent*>(data);
    // Only the app's own page hears the app's events.
    if (e->shell->view && is_app_uri(view_uri(*e->shell)))
        webkit_web_view_evaluate_javascript(e->shell->view, e->script.data(), static_cast<gssize>(e->script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

// ---- the window ----

// The page's first message makes WebKit start JavaScriptCore in this process (for the
// message's value), which costs tens of milliseconds before the first call is handled.
// The main thread is idle while the web process starts, so JavaScriptCore starts then;
// the context itself is not kept.
gboolean start_javascript_core(gpointer) {
    g_object_unref(jsc_context_new());
    return G_SOURCE_REMOVE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // never a second web view
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_view_close(WebKitWebView*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) gtk_widget_destroy(shell->window);
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->view = nullptr;
    shell->window = nullptr;
    gtk_main_quit();
}

gboolean on_setup_due(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->setup_timer = 0;
    run_setup(*shell);
    return G_SOURCE_REMOVE;
}

#ifdef NOVERRA_TEST_SWITCHES
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Noverra");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}
#endif

bool automation_enabled(const WindowOptions& options) {
#ifdef NOVERRA_TEST_SWITCHES
    return options.automation;
#else
    (void)options;
    return false;
#endif
}

WebKitWebContext* make_context(Shell& shell) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", shell.config.web_data.c_str(), "base-cache-directory", shell.config.web_cache.c_str(),
        nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    std::string scheme(APP_ORIGIN.substr(0, APP_ORIGIN.find(':')));
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), serve_request, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

#ifdef NOVERRA_TEST_SWITCHES
    if (automation_enabled(shell.options)) {
        webkit_web_context_set_automation_allowed(ctx, TRUE);
        g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), &shell);
    }
#endif
    return ctx;
}

// A script run in the app's own page at document start, in the order added.
void add_page_script(WebKitUserContentManager* content, const std::string& source) {
    std::string allow_pattern = std::string(APP_ORIGIN.substr(0, APP_ORIGIN.find(':'))) + "://*/*";
    const gchar* allow_list[] = {allow_pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

WebKitUserContentManager* make_content(Shell& shell) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_page_script(content, shell.config.user_script);
#ifdef NOVERRA_TEST_SWITCHES
    if (!shell.options.test_script.empty()) add_page_script(content, shell.options.test_script);
#endif
    std::string handler(MESSAGE_HANDLER);
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &shell);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    return content;
}

}  // namespace

int run_window(AppState& app, WindowOptions options) {
    return run_window([&app] { return &app; }, std::move(options));
}

int run_window(const StateOpener& open_state, WindowOptions options) {
    // The GL devices first: what GTK and WebKit probe at their start depends on them,
    // and the environment is changed only while this is the process's one thread.
    bool software_gl = software_gl_only();
    if (software_gl) skip_gl_probes();

    // The store is opened and the configuration built on a helper thread while this
    // thread starts GTK: the page's first call needs both, and neither thread waits for
    // the other.
    AppState* opened = nullptr;
    Result<ShellConfig> config = Error("the window's configuration was not built");
    LargeStackThread helper([&] {
        opened = open_state();
        if (!opened) return;
        config = build_config(*opened);
    });

    g_set_prgname("noverra-app");
    bool display = gtk_init_check(nullptr, nullptr);
    if (!helper.join()) {
        std::fprintf(stderr, "noverra-app: could not start the thread that builds the window's configuration\n");
        return 1;
    }
    // Without the store nothing is shown: the opener has said why.
    if (!opened) return 1;
    AppState& app = *opened;
    if (!config) {
        std::fprintf(stderr, "noverra-app: could not build the window's configuration: %s\n",
                     config.error().full_form().c_str());
        return 1;
    }
    if (!display) {
        std::fprintf(stderr, "noverra-app: could not open the window: no display\n");
        return 1;
    }

    auto shell = std::make_shared<Shell>();
    shell->app = &app;
    shell->options = std::move(options);
    shell->config = std::move(*config);
    g_set_application_name(shell->config.title.c_str());

    WebKitWebContext* ctx = make_context(*shell);
    WebKitUserContentManager* content = make_content(*shell);
    // Composited drawing on a software GL renderer costs the web process much processor
    // time at start and gains nothing; with a GPU, WebKit's default stays.
    WebKitSettings* settings = webkit_settings_new();
    if (software_gl) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings,
                                               "user-content-manager", content, "is-controlled-by-automation",
                                               automation_enabled(shell->options) ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(shell->view, "create", G_CALLBACK(on_create), shell.get());
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell.get());
    g_signal_connect(shell->view, "close", G_CALLBACK(on_view_close), shell.get());

    shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell->window);
    gtk_window_set_title(window, shell->config.title.c_str());
    gtk_window_set_role(window, shell->config.role.c_str());
    gtk_window_set_default_size(window, shell->config.width, shell->config.height);
    GdkGeometry hints{};
    hints.min_width = shell->config.min_width;
    hints.min_height = shell->config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell->view));
    g_signal_connect(shell->window, "destroy", G_CALLBACK(on_window_destroy), shell.get());

    // Events may come from any thread; they reach the page on the main thread.
    app.events.subscribe([weak = std::weak_ptr<Shell>(shell)](const std::string& event, const Json& payload) {
        auto s = weak.lock();
        if (!s) return;
        auto* e = new PendingEvent{std::move(s), event_script(event, payload)};
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_event, e,
                                   [](gpointer p) { delete static_cast<PendingEvent*>(p); });
    });

    webkit_web_view_load_uri(shell->view, std::string(START_PAGE).c_str());
    gtk_widget_show_all(shell->window);
    g_idle_add(start_javascript_core, nullptr);

    shell->setup_timer = g_timeout_add(SETUP_AT_LATEST_MS, on_setup_due, shell.get());
    gtk_main();
    if (shell->setup_timer) g_source_remove(shell->setup_timer);
    g_object_unref(content);
    g_object_unref(ctx);
    return shell->status;
}

}  // namespace noverra::app
