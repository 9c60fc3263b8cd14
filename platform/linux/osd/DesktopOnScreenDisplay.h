#pragma once

#include "OnScreenDisplay.h"
#include "PlasmaOnScreenDisplay.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>

#include <memory>

// The level display of a desktop session: Plasma's own while plasmashell is on the session bus,
// the program's own otherwise (a layer surface where the Wayland compositor has the layer shell,
// an X11 window elsewhere, see make()). Whether plasmashell is there is asked without waiting at
// construction and followed as it comes and goes; until the answer comes the program's own
// display shows. Main thread only.
class DesktopOnScreenDisplay final : public OnScreenDisplay {
public:
    // `own` shows where Plasma's display is not there; never null.
    DesktopOnScreenDisplay(const QDBusConnection& bus, std::unique_ptr<OnScreenDisplay> own);
    // The display of this session, its own drawn with `sun`.
    static std::unique_ptr<DesktopOnScreenDisplay> make(const QDBusConnection& bus, const QIcon& sun);

    void showLevel(float level, int percent) override;
    void hideNow() override;
    bool isShown() const override;

private:
    QDBusConnection m_bus;
    PlasmaOnScreenDisplay m_plasma;
    std::unique_ptr<OnScreenDisplay> m_own;
    QDBusServiceWatcher m_watcher;
    bool m_plasmaPresent = false;
};
