#include "assets.hpp"

#include <httplib.h>

namespace noverra::devhost {

// The embedded web interface is served here (GET for its paths, with the window's
// headers) once it is built; until then the host answers commands and events only.
void serve_assets(httplib::Server&, const std::string&) {}

}  // namespace noverra::devhost
