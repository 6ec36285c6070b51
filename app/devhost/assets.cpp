#include "assets.hpp"

#include <httplib.h>

#include <memory>
#include <string>

#include "shell/assets.hpp"

namespace noverra::devhost {

void send_plain(httplib::Response& res, std::string body, const std::string& content_type) {
    // A provider with a known length is the form httplib sends without compressing;
    // an empty body it never compresses.
    if (body.empty()) return res.set_content(body, content_type);
    auto held = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(held->size(), content_type,
                             [held](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(held->data() + offset, length);
                             });
}

// The window's assets under the window's headers; the page carries the host's key
// so that the page's bridge picks the HTTP transport.
void serve_assets(httplib::Server& server, const std::string& key) {
    auto serve = [key](const httplib::Request& req, httplib::Response& res) {
        auto asset = app::serve_asset(req.path);
        if (!asset) {
            res.status = 404;
            res.set_content("not found", "text/plain; charset=utf-8");
            return;
        }
        std::string body = std::move(asset->body);
        if (asset->content_type.starts_with("text/html")) body = app::page_with_key(body, key);
        res.set_header("Content-Security-Policy", std::string(app::kContentSecurityPolicy));
        res.set_header("Cache-Control", "no-cache");
        send_plain(res, std::move(body), std::string(asset->content_type));
    };
    server.Get("/", serve);
    for (const auto& a : app::embedded_assets()) server.Get(std::string(a.path), serve);
}

}  // namespace noverra::devhost
