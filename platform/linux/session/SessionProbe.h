#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <xcb/xcb.h>

#include <chrono>

class QDBusServiceWatcher;

// What the desktop session offers, looked at once when the program starts, so that every
// backend is chosen from the same answers and none reads the environment by itself:
//   - whether the X server is XWayland, that is, the session is a Wayland one and the program
//     runs on it through XWayland;
//   - whether the Wayland compositor offers the wlroots layer shell (asked only on XWayland);
//   - whether the desktop portal offers global shortcuts (asked only on XWayland: X11 grabs see
//     every window elsewhere).
// The first two are answered in the constructor, the compositor's within a bound of its own. The
// portal is asked without waiting: its answer is Asking until it comes, NoAnswer once the answer
// bound has passed without one, and a later answer is still taken. When the portal's name gets a
// new owner (the bus started it, or it restarted), it is asked again. Each change of the answer
// is told through globalShortcutsChanged. Main thread.
class SessionProbe : public QObject {
    Q_OBJECT

public:
    enum class Offer { Asking, Offered, NotOffered, NoAnswer };

    struct Timing {
        // How long the start waits for the compositor's list of globals, and how long the
        // portal's answer is waited for before the program goes on without it.
        std::chrono::milliseconds compositorBound { 1000 };
        std::chrono::milliseconds portalBound { 1000 };
    };

    // What is looked at without the bus.
    struct Display {
        bool xwayland = false;
        bool layerShell = false;
    };

    // Looks at the X server of `x` (none: not XWayland), the compositor that WAYLAND_DISPLAY
    // names where the X server is XWayland, and the portal on `bus`.
    SessionProbe(xcb_connection_t* x, QDBusConnection bus, Timing timing);
    SessionProbe(xcb_connection_t* x, QDBusConnection bus)
        : SessionProbe(x, std::move(bus), Timing {})
    {
    }
    // The same with the display's answers given: asks the portal on `bus` where `display` is
    // XWayland.
    SessionProbe(Display display, QDBusConnection bus, Timing timing);

    // The answers of the X server of `x` and of the compositor.
    static Display lookAtDisplay(xcb_connection_t* x, std::chrono::milliseconds compositorBound);

    bool xwayland() const { return m_xwayland; }
    bool layerShell() const { return m_layerShell; }
    Offer globalShortcuts() const { return m_globalShortcuts; }

    // Whether the X server of `connection` is XWayland: it has the XWAYLAND extension, or its
    // RandR outputs carry XWayland's names (XWAYLAND0, ...), as XWayland before 23.1 names them.
    static bool isXWayland(xcb_connection_t* connection);
    // Whether the compositor of WAYLAND_DISPLAY lists zwlr_layer_shell_v1 within `bound`; false
    // when it cannot be reached or does not answer in time.
    static bool compositorOffersLayerShell(std::chrono::milliseconds bound);

signals:
    void globalShortcutsChanged();

private:
    void askPortal();
    void answered(Offer offer);

    bool m_xwayland = false;
    bool m_layerShell = false;
    Offer m_globalShortcuts = Offer::NotOffered;
    QDBusConnection m_bus;
    QTimer m_portalBound;
    QDBusServiceWatcher* m_portalWatcher = nullptr;
    // Answers to earlier questions are not taken once a newer one is out.
    int m_question = 0;
};
