#pragma once

#include <QDBusConnection>

// Plasma's own brightness display (plasmashell's org.kde.osdService at /org/kde/osdService on
// the session bus), which shows a percentage as Plasma shows its own brightness keys. Main
// thread only.
class PlasmaOnScreenDisplay {
public:
    static constexpr char service[] = "org.kde.plasmashell";

    explicit PlasmaOnScreenDisplay(QDBusConnection bus);

    // Asks Plasma to show `percent` (0 to 100). Sent without waiting for an answer and without
    // starting plasmashell; false only when the message could not be sent.
    bool brightnessChanged(int percent) const;

private:
    QDBusConnection m_bus;
};
