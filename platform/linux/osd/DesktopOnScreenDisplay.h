#pragma once

#include "OnScreenDisplay.h"
#include "PlasmaOnScreenDisplay.h"
#include "X11OnScreenDisplay.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>

// The level display of a desktop session: Plasma's own while plasmashell is on the session bus,
// the program's own window (X11OnScreenDisplay) otherwise. Whether plasmashell is there is asked
// without waiting at construction and followed as it comes and goes; until the answer comes the
// program's own window shows. Main thread only.
class DesktopOnScreenDisplay final : public OnScreenDisplay {
public:
    DesktopOnScreenDisplay(const QDBusConnection& bus, QIcon sun);

    void showLevel(float level, int percent) override;
    void hideNow() override;
    bool isShown() const override;

private:
    QDBusConnection m_bus;
    PlasmaOnScreenDisplay m_plasma;
    X11OnScreenDisplay m_own;
    QDBusServiceWatcher m_watcher;
    bool m_plasmaPresent = false;
};
