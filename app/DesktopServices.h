#pragma once

#include "PlatformServices.h"

// The platform services of a real run on the user's desktop session: the backlights under /sys
// (logind for the writes the user may not make), the preferences file, the tray, Qt's screens,
// the desktop portal's hot keys on a Wayland session that offers them and the X11 ones
// elsewhere, the XDG autostart folders with the launcher this program's bundle carries,
// and the session bus. Call once the QApplication exists.
PlatformServices makeDesktopServices();
