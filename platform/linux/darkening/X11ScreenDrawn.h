#pragma once

#include <QAbstractNativeEventFilter>

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <memory>

// Tells when something has next been drawn on the screen itself: under a compositor that is the
// compositor's new picture of the screen, since the windows draw into pixmaps of their own. The
// Damage extension reports it for the root window, which covers the screen with everything
// inside it; one event at most per wait, so a busy screen costs nothing between waits. Events
// come on the application's X connection, which Qt reads. Main thread only.
class X11ScreenDrawn final : public QAbstractNativeEventFilter {
public:
    // Null when the server has no Damage extension. `connection` is the application's and
    // outlives it.
    static std::unique_ptr<X11ScreenDrawn> create(xcb_connection_t* connection, xcb_window_t root);
    ~X11ScreenDrawn() override;
    X11ScreenDrawn(const X11ScreenDrawn&) = delete;
    X11ScreenDrawn& operator=(const X11ScreenDrawn&) = delete;

    // Waits for the next drawing on the screen after the requests sent so far.
    void await();
    // Whether the screen has been drawn on since await().
    bool drawn() const { return m_drawn; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    X11ScreenDrawn(xcb_connection_t* connection, xcb_damage_damage_t damage, uint8_t notifyEvent);

    xcb_connection_t* m_connection;
    xcb_damage_damage_t m_damage;
    uint8_t m_notifyEvent;
    bool m_drawn = true;
};
