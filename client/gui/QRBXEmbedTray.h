#pragma once

/// \brief Whether an X11 system tray (XEmbed) is there: a tray manager owns the selection
/// _NET_SYSTEM_TRAY_S<screen>.
///
/// Asked without Qt's own tray code, whose first use settles for the whole run whether the icon
/// goes over D-Bus.
namespace QRBXEmbedTray {

/// Whether this build, running on X11, can ask at all.
bool canAsk();
/// False where the application does not run on X11 or cannot ask.
bool managerPresent();

} // namespace QRBXEmbedTray
