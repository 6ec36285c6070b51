// The page the test host serves: the same embedded assets as the window, with the
// host's key written into the page so that a browser at the printed address can
// call commands with no other step.
#pragma once

#include <string>

namespace httplib {
class Server;
}

namespace noverra::devhost {

void serve_assets(httplib::Server& server, const std::string& key);

}  // namespace noverra::devhost
