#pragma once

// Support for tests that run inside the private test desktop of with-desktop.sh (a real X
// server, usually with a compositor and a tray): reading back what the X server shows, opening
// plain windows to look at and type into, waiting with bounded timeouts, and driving the mouse
// and keyboard with xdotool.
//
// Everything here runs on the main thread of a QApplication on the xcb platform. Every wait
// keeps processing Qt events, so the application under test goes on working while it waits.
// Nothing here skips or asserts: each helper reports failure in its result, and the test
// decides (a missing X connection, say, makes connection() null and the test fail loudly).

#include "Darkening.h"
#include "RandrGamma.h"

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace DesktopSupport {

using namespace std::chrono_literals;

// Generous, for loaded CI machines; a wait that succeeds returns as soon as it does.
inline constexpr std::chrono::milliseconds defaultTimeout = 20s;
// For checking that something does not happen: keep those waits short.
inline constexpr std::chrono::milliseconds negativeWait = 300ms;

// The application's X connection, or null when Qt does not run on xcb.
xcb_connection_t* connection();
// The root window of the default screen, or XCB_NONE without a connection.
xcb_window_t rootWindow();
// The bounding rectangle of all screens, in global coordinates: the overlay's frame.
QRectF desktopFrame();

// Whether a compositing manager owns _NET_WM_CM_S<n> for the default screen n.
bool compositorRuns();

// The darkening the program makes for this session (the same choice as makeDesktopServices).
std::unique_ptr<Darkening> sessionDarkening();
// The X window of a session's darkening, XCB_NONE where it has none (the layer surface).
xcb_window_t overlayWindowId(const Darkening& darkening);
// Whether `darkening` darkens through the gamma ramps now.
bool darkensThroughGamma(const Darkening& darkening);

// The gamma ramps of every CRTC of the default screen that has them, as the X server holds them
// now.
using Ramps = std::vector<RandrGamma::Ramps>;
Ramps currentRamps();
// The largest distance between the ramps `read` and `kept` scaled by `factor`, in steps of
// 65535; -1 when the CRTCs or their sizes differ.
int rampDistance(const Ramps& read, const Ramps& kept, double factor);
// The RandR output named `name` on the default screen and the CRTC that drives it now (0 where
// none does); nothing when there is no such output.
struct Output {
    uint32_t id = 0;
    uint32_t crtc = 0;
};
std::optional<Output> outputNamed(const QString& name);
// Gives the CRTC of `output` the identity ramps with xrandr (Xvfb starts with empty ones); false
// when xrandr fails.
bool setIdentityRamps(const QString& output);
// Runs xrandr with `arguments` on the test desktop's display; false when it fails.
bool xrandr(const QStringList& arguments);
// Brings the dummy driver's two outputs up side by side (Xorg of with-desktop.sh --xorg-dummy):
// DUMMY0 at 1024×768 on the left, DUMMY1 at 1280×800 to its right, and waits until Qt knows
// DUMMY1 and, where a compositor runs, a window on it shows: picom now and then misses the first
// growth of the root and leaves the new area black until the output goes off and on again.
// False when that never came.
bool showTwoDummyScreens();
// The number of rectangles of `window`'s input shape: 0 lets every event through, -1 when
// it cannot be read.
int inputShapeRectangles(xcb_window_t window);

// Processes Qt events until `condition` yields true or `timeout` has passed, and returns the
// last result of `condition` (checked at least once, and once more at the deadline).
bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds timeout = defaultTimeout);
// Processes Qt events for `duration`: the quiet period of a negative check.
void processEventsFor(std::chrono::milliseconds duration);

// What the X server shows in `area` of the root window (root coordinates), read with
// xcb_get_image. Under a compositor this is the composited picture, because the root's visible
// contents include the compositor's output; without one, what the windows drew. Format_RGB32;
// a null image when the request fails or the screen is not 24-bit TrueColor in 32-bit pixels.
QImage grabRoot(const QRect& area);
// The whole root window.
QImage grabRoot();
// One pixel of the root window, or nothing when the grab fails.
std::optional<QRgb> rootPixel(QPoint at);

// The range of every colour channel over an image: how uniform an area is.
struct ChannelRange {
    int min = 255;
    int max = 0;
};
ChannelRange channelRange(const QImage& image);
// Waits until every channel of every pixel of `area` lies within `tolerance` of `value`;
// returns the last range read (min > max when no grab succeeded).
ChannelRange waitForGrey(const QRect& area, int value, int tolerance,
                         std::chrono::milliseconds timeout = defaultTimeout);

// Saves `image` as $SOLVANE_TEST_ARTIFACTS/<name>.png for people to look at; the full path, or
// an empty string when the variable is unset or the file cannot be written.
QString saveArtifact(const QImage& image, const QString& name);

// Whether the X window is mapped and all its ancestors are (map state Viewable).
bool isViewable(xcb_window_t window);
// The window that holds the X input focus: a window id, XCB_NONE, or
// XCB_INPUT_FOCUS_POINTER_ROOT.
xcb_window_t inputFocus();
// The values of a 32-bit property of `window` (any type: CARDINAL, WM_HINTS, ...); empty when
// it is not set or not 32-bit.
std::vector<uint32_t> property32(xcb_window_t window, const char* property);
// The names of the atoms in an ATOM-typed property of `window`; empty when it is not set.
std::vector<QString> atomListProperty(xcb_window_t window, const char* property);
// The X window id of a top-level widget (its native window is created if need be).
xcb_window_t windowId(QWidget& widget);

// A plain white top-level window, the stand-in for "the application the user works in": it
// records the mouse presses and the text typed into it.
class ProbeWindow : public QWidget {
public:
    ProbeWindow();

    int mousePresses() const { return m_mousePresses; }
    // Where the last press landed, in the window's own coordinates.
    QPoint lastPressPosition() const { return m_lastPressPosition; }
    QString typedText() const { return m_typedText; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int m_mousePresses = 0;
    QPoint m_lastPressPosition;
    QString m_typedText;
};

// Opens a ProbeWindow at `geometry` (root coordinates; with no window manager in the test
// desktop it lands exactly there) and waits until it is mapped and the X server shows it white
// all over. Null when it does not come up in time; nothing may cover that area meanwhile.
std::unique_ptr<ProbeWindow> openWhiteWindow(const QRect& geometry,
                                             std::chrono::milliseconds timeout = defaultTimeout);

// Gives `window` the X input focus (SetInputFocus with CurrentTime, as a window manager would)
// and waits until Qt sees it as the active window. False when it does not happen in time.
bool giveFocus(QWidget& window, std::chrono::milliseconds timeout = defaultTimeout);

// Raises the X window to the top of the stack, as a window manager raises a clicked window.
bool raiseWindow(xcb_window_t window);

// Records every request that one client (the owner of a given resource, such as a window it
// made) sends to the X server, from construction until stop(), with the X RECORD extension on
// two connections of its own. What it keeps of each request: the major and minor opcode, its
// length, and the 32-bit field at byte 4 (the target window or drawable of most requests).
class RequestRecorder {
public:
    struct Request {
        uint8_t major = 0;
        uint8_t minor = 0;    // the second byte: the minor opcode of an extension request
        uint32_t bytes = 0;   // the whole request
        uint32_t target = 0;  // bytes 4 to 7, when the request has them
    };

    // Recording runs once the constructor returns; started() is false when the server has no
    // RECORD extension or refuses the context.
    explicit RequestRecorder(xcb_window_t resourceOfClient);
    ~RequestRecorder();
    RequestRecorder(const RequestRecorder&) = delete;
    RequestRecorder& operator=(const RequestRecorder&) = delete;

    bool started() const { return m_started; }
    // Makes a round trip on the application's connection (so everything it sent before has
    // been recorded), ends the recording and returns the requests before that round trip.
    std::vector<Request> stop();

    // The major opcode of an extension on the application's connection, or 0 when absent.
    static uint8_t extensionOpcode(const char* name);

private:
    void receive();

    xcb_connection_t* m_control = nullptr;
    xcb_connection_t* m_data = nullptr;
    uint32_t m_context = 0;
    bool m_started = false;
    std::vector<Request> m_requests;
    std::unique_ptr<std::thread> m_receiver;
};

struct ProcessResult {
    int exitCode = -1; // -1 when the program did not start or did not end in time
    QString output;    // standard output
    QString errors;    // standard error
};
// Runs xdotool with `arguments` on the test desktop's display and waits for it. Qt events are
// processed meanwhile, so xdotool commands that wait for the application (--sync) can finish.
ProcessResult runXdotool(const QStringList& arguments,
                         std::chrono::milliseconds timeout = defaultTimeout);

} // namespace DesktopSupport
