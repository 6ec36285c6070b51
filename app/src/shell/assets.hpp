// The web interface carried inside the program: three brotli-compressed assets,
// served with their type and the page's content security policy. No GTK here: the
// test host serves the same assets with the same headers.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "noverra/error.hpp"

namespace noverra::app {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/..."
    const unsigned char* data;  // brotli stream
    std::size_t size;
    std::size_t raw_size;
};

// The table generated at build time from app/web.
std::span<const EmbeddedAsset> embedded_assets();

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

struct ServedAsset {
    std::string body;
    std::string_view content_type;
};

// The decompressed asset for a request path ("/" is the page); an error when there
// is none or it cannot be decompressed.
Result<ServedAsset> serve_asset(std::string_view path);

std::string_view content_type_for(std::string_view path);

// The page with the test host's invoke key written into it, where the page's
// bridge looks for it (a meta element: the policy allows no inline script).
std::string page_with_key(std::string_view html, std::string_view key);

}  // namespace noverra::app
