/*
 * Lists the EGL devices through client extensions and reports software-only when each device's
 * extension string has Mesa's software word. A failed step answers false, so run_window skips the
 * GL probes only on a positive finding.
 */
#include "shell/gl.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <sstream>

namespace noverra::app {
namespace {

// Compares whole words, since a substring search would also accept a longer extension name
// containing this one.
bool has_word(const std::string& text, const std::string& word) {
    std::istringstream in(text);
    std::string w;
    while (in >> w)
        if (w == word) return true;
    return false;
}

}  // namespace

bool software_rendering_only(const std::vector<std::string>& device_extensions) {
    // Without this, an empty list would pass the loop and count as software.
    if (device_extensions.empty()) return false;
    for (const auto& ext : device_extensions)
        if (!has_word(ext, "EGL_MESA_device_software")) return false;
    return true;
}

bool software_gl_only() {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!client || !has_word(client, "EGL_EXT_device_enumeration") || !has_word(client, "EGL_EXT_device_query"))
        return false;
    auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
    if (!query_devices || !query_string) return false;
    EGLint count = 0;
    if (!query_devices(0, nullptr, &count) || count <= 0) return false;
    std::vector<EGLDeviceEXT> devices(static_cast<size_t>(count));
    // This call rewrites count with the number filled in, which bounds the loop below.
    if (!query_devices(count, devices.data(), &count)) return false;
    std::vector<std::string> extensions;
    for (EGLint i = 0; i < count; ++i) {
        const char* ext = query_string(devices[static_cast<size_t>(i)], EGL_EXTENSIONS);
        // A null string becomes empty, lacks the word and so makes the answer false.
        extensions.emplace_back(ext ? ext : "");
    }
    return software_rendering_only(extensions);
}

void skip_gl_probes() {
    // Overwrite 0 keeps a variable already set, even to an empty value.
    setenv("GDK_GL", "disable", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace noverra::app
