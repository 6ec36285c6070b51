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

// For a machine with software GL only, where the window draws without compositing:
// GTK's GL visuals and WebKit's DMA-BUF renderer are then of no use, yet probing them
// loads the GL driver (and LLVM with it) before WebKit spawns its web process. Turns
// both probes off through the variables GTK and WebKit read when they start; a value
// the user set stays. It changes the environment: call it before any other thread runs.
void skip_gl_probes();

}  // namespace noverra::app
