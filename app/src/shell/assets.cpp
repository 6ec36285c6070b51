/*
 * Finds a web asset by request path, unpacks it and pairs it with its content type; a separate
 * step writes a key into the page's HTML. Each request decompresses anew, so nothing is cached or
 * shared between calls.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace noverra::app {

std::string_view content_type_for(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

Result<ServedAsset> serve_asset(std::string_view path) {
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& a : embedded_assets()) {
        if (a.path != path) continue;
        std::string body(a.raw_size, '\0');
        size_t size = body.size();
        // The buffer has exactly the recorded size: a longer result makes the decoder fail, and
        // the size check catches a shorter one.
        if (BrotliDecoderDecompress(a.size, a.data, &size, reinterpret_cast<uint8_t*>(body.data())) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            size != a.raw_size)
            return Error("the embedded asset " + std::string(path) + " is damaged");
        return ServedAsset{std::move(body), content_type_for(path)};
    }
    return Error("no asset " + std::string(path));
}

std::string page_with_key(std::string_view html, std::string_view key) {
    std::string escaped;
    // These characters could end the attribute or be read as markup, so a double quote in the key
    // becomes &quot; instead.
    for (char c : key) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    std::string meta = "<meta name=\"noverra-key\" content=\"" + escaped + "\">";
    std::string out(html);
    auto head = out.find("<head>");
    if (head == std::string::npos) return meta + out;
    // 6 is the length of the head tag, so the element lands right behind it, ahead of whatever the
    // head loads. Without that exact tag it goes in front of the page.
    out.insert(head + 6, meta);
    return out;
}

}  // namespace noverra::app
