#pragma once

#include <string>

/// Whether the desktop that the environment names can be reached, asked before QApplication
/// exists: without a display Qt's xcb and wayland plugins abort the process.
namespace QRBDisplay {
/// What is wrong, in one line ("no display (neither DISPLAY nor WAYLAND_DISPLAY is set)",
/// "cannot connect to the X display :10"), or empty when a display answers, when the platform
/// needs none (offscreen, minimal, vnc, ...), or when it cannot be told: Qt then decides.
std::string problem(int argc, char *argv[]);
} // namespace QRBDisplay
