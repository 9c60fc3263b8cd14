#pragma once

#include "StatusBar.h"

// The system tray: our own StatusNotifierItem on the session bus while a D-Bus tray host is
// there, an XEmbed icon (QSystemTrayIcon) while there is none and an XEmbed tray is; both
// followed as they come and go.
class TrayStatusBar final : public StatusBar {
public:
    std::unique_ptr<StatusItem> statusItemWithLength(double length) override;
};
