#pragma once

#include "ApplicationLauncher.h"

// Starts programs as detached processes (reparented to the session's subreaper or init), with
// the caller's environment less its activation: DESKTOP_STARTUP_ID (X11 startup notification)
// and XDG_ACTIVATION_TOKEN (Wayland activation) are removed, as a window manager would otherwise
// let the new program's first window take the focus on their strength.
class DetachedProcessLauncher final : public ApplicationLauncher {
public:
    bool launchApplication(const QString& executable, const QStringList& arguments) override;
};
