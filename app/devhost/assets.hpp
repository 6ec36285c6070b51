// The page the test host serves: the same embedded assets as the window, with the
// host's key written into the page so that a browser at the printed address can
// call commands with no other step.
#pragma once

#include <string>

namespace httplib {
class Server;
struct Response;
}  // namespace httplib

namespace noverra::devhost {

void serve_assets(httplib::Server& server, const std::string& key);

// Answers with `body` as it is. httplib would otherwise brotli-compress every text or
// JSON answer a browser accepts br for, at brotli's slowest setting: hundreds of
// milliseconds for the page's script or a large answer, on a loopback where
// compression saves nothing.
void send_plain(httplib::Response& res, std::string body, const std::string& content_type);

}  // namespace noverra::devhost
