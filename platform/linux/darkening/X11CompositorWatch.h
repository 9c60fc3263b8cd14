#pragma once

#include "DarkeningSelector.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>

class RandrGamma;

// Follows the X session for its darkening, on an X connection of its own: the compositor's
// selection (XFixes selection notify), whether the windows are redirected (a probe window of
// one pixel off the screen), and the CRTCs that come and go (RandR notify, for the gamma
// ramps). Its own connection because the RandR and XFixes event selections are per client, and
// selecting them on Qt's connection would replace what Qt itself asked for there. Main thread.
class X11CompositorWatch final : public QObject, public CompositorWatch {
    Q_OBJECT

public:
    // Connects to the display of DISPLAY; connection() is null when that fails.
    X11CompositorWatch();
    ~X11CompositorWatch() override;

    // The watch's connection, on which the gamma ramps are written too; null when none.
    xcb_connection_t* connection() const { return m_connection; }
    // The root window of the default screen, XCB_NONE without one.
    xcb_window_t root() const { return m_root; }

    // From now on the CRTC changes go to `gamma` (which lives on connection()), and its uses of
    // the connection end with a read of what they left in the queue; null stops that.
    void followCrtcs(RandrGamma* gamma);
    // Reads the events a round trip on the connection left in xcb's queue, once the event loop
    // is back.
    void queueRead();

    bool compositorRuns() override;
    bool windowsRedirected() override;
    void onCompositorChanged(std::function<void()> handler) override { m_compositorChanged = std::move(handler); }

private:
    void read();
    void handle(const xcb_generic_event_t* event);

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = XCB_NONE;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QTimer m_readQueued;
    uint8_t m_xfixesEvent = 0;
    uint8_t m_randrEvent = 0;
    // A window of one pixel off the screen that shows whether the windows are redirected.
    xcb_window_t m_probe = XCB_NONE;
    RandrGamma* m_gamma = nullptr;
    std::function<void()> m_compositorChanged;
};
