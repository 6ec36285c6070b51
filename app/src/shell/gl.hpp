// What the machine's GL is, asked before the window is made.
#pragma once

#include <string>
#include <vector>

namespace noverra::app {

// True when every GL device is a software renderer (EGL_MESA_device_software): a
// machine without a GPU, as a server under Xvfb. False when there is a hardware device,
// no device, or `device_extensions` (each device's EGL extension string) is empty.
bool software_rendering_only(const std::vector<std::string>& device_extensions);

// Asks EGL for its devices (a few milliseconds, without starting a driver):
// software_rendering_only() of them, false when EGL cannot list them.
bool software_gl_only();

}  // namespace noverra::app
