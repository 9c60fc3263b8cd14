/*
 * Reads back what the X server holds, such as pixels, gamma ramps, window state and properties,
 * and acts on the desktop through xcb requests, xrandr and xdotool. Most helpers share the
 * application's own connection from connection(), so a request they make is handled after those
 * already sent on it. Waits are built on waitFor(), which alternates a condition with pump(), one
 * short turn of the Qt event loop. RequestRecorder stands apart: it opens two more connections and
 * fills its list on a thread of its own, which stop() joins before the list is used.
 */
#include "DesktopSupport.h"

#include "DarkeningSelector.h"
#include "SessionDarkening.h"
#include "WaylandLayerOverlay.h"
#include "X11OverlayWindow.h"
#include "X11Support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QProcess>
#include <QThread>

#include <xcb/randr.h>
#include <xcb/record.h>
#include <xcb/shape.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdlib>
#include <cstring>

namespace DesktopSupport {

namespace {

// Between checks of a condition: short enough not to slow tests, long enough not to spin.
constexpr std::chrono::milliseconds pollInterval = 10ms;

// The categories of RECORD's intercepted data (the protocol names them; xcb does not).
constexpr uint8_t recordFromClient = 1;
// The RequestRecorder constructor waits for this reply as its sign that recording runs; the
// receiving thread ends on the end-of-data one.
constexpr uint8_t recordStartOfData = 4;
constexpr uint8_t recordEndOfData = 5;

// Bits per pixel of the server's ZPixmap format for `depth`, or 0.
int bitsPerPixel(xcb_connection_t* c, uint8_t depth)
{
    // The setup data belongs to the connection and must not be freed, unlike the replies elsewhere
    // in this code.
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup);
    for (; it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth)
            return it.data->bits_per_pixel;
    }
    // No real format has 0 bits, so grabRoot(), which asks for 32, refuses such a screen.
    return 0;
}

// One round of a wait: what is pending is handled, then the thread rests until the next check.
void pump()
{
    // The time limit keeps a steady stream of events from holding a wait long past its deadline.
    QCoreApplication::processEvents(QEventLoop::AllEvents,
                                    static_cast<int>(pollInterval.count()));
    // processEvents() returns at once when nothing is pending, so this sleep is what keeps waits
    // from spinning. A round takes about 10 to 20 ms unless one handler runs longer.
    QThread::msleep(static_cast<unsigned long>(pollInterval.count()));
}

} // namespace

xcb_connection_t* connection()
{
    return X11Support::applicationConnection();
}

xcb_window_t rootWindow()
{
    xcb_connection_t* c = connection();
    const xcb_screen_t* screen = c ? X11Support::defaultScreen(c) : nullptr;
    return screen ? screen->root : XCB_NONE;
}

QRectF desktopFrame()
{
    // Uniting with a null rectangle yields the other one, so the origin is not drawn in by the
    // start value. Screens of 1024×768 at 0,0 and 1280×800 at 1024,0 give 2304×800.
    QRectF frame;
    for (const QScreen* screen : QGuiApplication::screens())
        frame = frame.united(QRectF(screen->geometry()));
    return frame;
}

bool compositorRuns()
{
    return X11Support::compositorSelectionOwner(connection()) != XCB_NONE;
}

std::unique_ptr<Darkening> sessionDarkening()
{
    return makeSessionDarkening(connection(), WaylandLayerOverlay::sessionDisplay());
}

xcb_window_t overlayWindowId(const Darkening& darkening)
{
    // The pointer casts yield null instead of throwing, so a darkening of another kind, or a
    // selector whose window is not an X11 one, ends as XCB_NONE.
    const auto* selector = dynamic_cast<const DarkeningSelector*>(&darkening);
    const auto* window = selector ? dynamic_cast<const X11OverlayWindow*>(&selector->window()) : nullptr;
    return window ? window->id() : XCB_NONE;
}

bool darkensThroughGamma(const Darkening& darkening)
{
    return darkening.isShown() && darkening.way() == Darkening::Way::gammaRamps;
}

Ramps currentRamps()
{
    return RandrGamma::readAll(connection(), rootWindow());
}

int rampDistance(const Ramps& read, const Ramps& kept, double factor)
{
    // CRTCs are compared index by index, so both lists must be in the same order; the same CRTCs
    // in another order give -1. Two empty lists give 0.
    if (read.size() != kept.size())
        return -1;
    int worst = 0;
    for (size_t c = 0; c < kept.size(); ++c) {
        if (read[c].crtc != kept[c].crtc)
            return -1;
        for (const auto& [got, want] : { std::pair(&read[c].red, &kept[c].red),
                 std::pair(&read[c].green, &kept[c].green), std::pair(&read[c].blue, &kept[c].blue) }) {
            if (got->size() != want->size())
                return -1;
            // Only `kept` is scaled, and fractions round up: with kept 40001 and factor 0.5 the
            // target is 20000.5, so a read value of 20000 counts as 1. The result is 0 only for
            // exact matches.
            for (size_t i = 0; i < want->size(); ++i)
                worst = std::max(worst, static_cast<int>(std::ceil(std::fabs((*got)[i] - (*want)[i] * factor))));
        }
    }
    return worst;
}

std::optional<Output> outputNamed(const QString& name)
{
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    // xcb replies are malloc'd, hence the std::free deleter. The output array below points into
    // this reply, which must therefore outlive the loop.
    std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, decltype(&std::free)> resources(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, rootWindow()), nullptr),
        &std::free);
    if (!resources)
        return std::nullopt;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
        std::unique_ptr<xcb_randr_get_output_info_reply_t, decltype(&std::free)> info(
            xcb_randr_get_output_info_reply(c, xcb_randr_get_output_info(c, outputs[i], XCB_CURRENT_TIME), nullptr),
            &std::free);
        // The name in the reply has no terminating null, so its length must be passed. An output
        // whose info cannot be read is skipped, not treated as a failure.
        if (info
            && QString::fromUtf8(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                   xcb_randr_get_output_info_name_length(info.get()))
                == name)
            return Output { outputs[i], info->crtc };
    }
    return std::nullopt;
}

bool setIdentityRamps(const QString& output)
{
    return xrandr({ QStringLiteral("--output"), output, QStringLiteral("--brightness"), QStringLiteral("1") });
}

bool xrandr(const QStringList& arguments)
{
    // execute() blocks without processing Qt events, unlike runXdotool(). A program that cannot
    // start or crashes returns a negative value, which also counts as failure.
    return QProcess::execute(QStringLiteral("xrandr"), arguments) == 0;
}

bool showTwoDummyScreens()
{
    const QStringList off { QStringLiteral("--output"), QStringLiteral("DUMMY1"), QStringLiteral("--off") };
    // DUMMY1 starts at x = 1024, the width of DUMMY0, so the two touch without a gap. The result
    // of --addmode is ignored, because this command fails anyway if the mode cannot be used.
    const QStringList on { QStringLiteral("--output"), QStringLiteral("DUMMY0"), QStringLiteral("--mode"),
        QStringLiteral("1024x768"), QStringLiteral("--pos"), QStringLiteral("0x0"), QStringLiteral("--output"),
        QStringLiteral("DUMMY1"), QStringLiteral("--mode"), QStringLiteral("1280x800"), QStringLiteral("--pos"),
        QStringLiteral("1024x0") };
    (void)xrandr({ QStringLiteral("--addmode"), QStringLiteral("DUMMY1"), QStringLiteral("1280x800") });
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The first attempt has nothing to undo; later ones switch DUMMY1 off so that switching it
        // on makes the root grow again.
        if (attempt > 0 && !xrandr(off))
            return false;
        if (!xrandr(on))
            return false;
        // When xrandr returns, Qt may not have handled the change yet; waitFor() processes the
        // events that tell it. The test for x = 1024 keeps a DUMMY1 at an older position from
        // passing.
        const bool known = waitFor([] {
            const QList<QScreen*> screens = QGuiApplication::screens();
            return std::any_of(screens.cbegin(), screens.cend(), [](const QScreen* screen) {
                return screen->name() == QLatin1String("DUMMY1") && screen->geometry().x() == 1024;
            });
        });
        // A timeout here uses up one attempt instead of failing the whole call.
        if (!known)
            continue;
        // x = 1400 lies 376 pixels inside DUMMY1, so the window tests only the new area. It is a
        // temporary, gone again once the condition is evaluated. The short timeout leaves time for
        // another attempt.
        if (!compositorRuns() || openWhiteWindow(QRect(1400, 100, 100, 100), 3s))
            return true;
    }
    return false;
}

int inputShapeRectangles(xcb_window_t window)
{
    xcb_connection_t* c = connection();
    // A window whose input shape was never set reports its default area, so 0 means a shape that
    // was deliberately emptied.
    xcb_shape_get_rectangles_reply_t* reply
        = xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT), nullptr);
    const int count = reply ? static_cast<int>(reply->rectangles_len) : -1;
    std::free(reply);
    return count;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    // The condition comes first, so even a timeout of zero checks it once. It runs again every
    // round and must bear repetition; its own running time is not limited by the deadline.
    while (!condition()) {
        // The deadline may pass during pump(), after the last check; asking again keeps a result
        // that came true in that round.
        if (deadline.hasExpired())
            return condition();
        pump();
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration);
    // A duration of zero processes no events at all, and the last round may overrun the deadline
    // slightly.
    while (!deadline.hasExpired()) {
        pump();
    }
}

QImage grabRoot(const QRect& area)
{
    xcb_connection_t* c = connection();
    const xcb_screen_t* screen = c ? X11Support::defaultScreen(c) : nullptr;
    // An empty area is refused here, before any request is sent.
    if (!screen || area.isEmpty())
        return {};
    // Only the layout of Xvfb's 24-bit screens (and of nearly every desktop): 32-bit pixels,
    // least significant byte first, which is QImage's RGB32 on this little-endian machine.
    if (screen->root_depth != 24 || bitsPerPixel(c, 24) != 32
        || xcb_get_setup(c)->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return {};
    // An area reaching outside the root makes GetImage fail with an error and no reply, so it
    // gives a null image rather than a clipped one.
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(area.x()),
                      static_cast<int16_t>(area.y()), static_cast<uint16_t>(area.width()),
                      static_cast<uint16_t>(area.height()), ~0u),
        &error);
    std::free(error);
    if (!reply)
        return {};
    const auto bytes = static_cast<qsizetype>(xcb_get_image_data_length(reply));
    QImage image(area.size(), QImage::Format_RGB32);
    // The single memcpy needs both sides to have the same layout. At 4 bytes per pixel rows have
    // no padding: 100×50 pixels are 20000 bytes on each side.
    if (bytes != image.sizeInBytes()) {
        std::free(reply);
        return {};
    }
    std::memcpy(image.bits(), xcb_get_image_data(reply), static_cast<size_t>(bytes));
    std::free(reply);
    return image;
}

QImage grabRoot()
{
    xcb_connection_t* c = connection();
    const xcb_screen_t* screen = c ? X11Support::defaultScreen(c) : nullptr;
    if (!screen)
        return {};
    return grabRoot(QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
}

std::optional<QRgb> rootPixel(QPoint at)
{
    // Each call makes its own round trip, so for many pixels it is cheaper to grab an area once.
    const QImage image = grabRoot(QRect(at, QSize(1, 1)));
    if (image.isNull())
        return std::nullopt;
    return image.pixel(0, 0);
}

ChannelRange channelRange(const QImage& image)
{
    // The range starts inverted (255, 0), so the first value sets both ends and an empty image
    // leaves min > max. The channels are pooled: a single pixel of 10, 200, 30 gives 10 to 200,
    // and min equals max only for a uniform grey.
    ChannelRange range;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            for (int channel : { qRed(pixel), qGreen(pixel), qBlue(pixel) }) {
                range.min = std::min(range.min, channel);
                range.max = std::max(range.max, channel);
            }
        }
    }
    return range;
}

ChannelRange waitForGrey(const QRect& area, int value, int tolerance,
                         std::chrono::milliseconds timeout)
{
    ChannelRange last;
    waitFor(
        [&] {
            const QImage image = grabRoot(area);
            // A failed grab leaves `last` as it was and the wait goes on.
            if (image.isNull())
                return false;
            last = channelRange(image);
            // With value 128 and tolerance 2, everything from 126 to 130 passes. The outcome of
            // waitFor() is dropped, so callers must test the returned range themselves to notice a
            // timeout.
            return last.min >= value - tolerance && last.max <= value + tolerance;
        },
        timeout);
    return last;
}

QString saveArtifact(const QImage& image, const QString& name)
{
    const QString directory = qEnvironmentVariable("SOLVANE_TEST_ARTIFACTS");
    // mkpath() also succeeds when the directory exists, so several pictures can go into it; a
    // repeated name replaces the earlier file.
    if (directory.isEmpty() || image.isNull() || !QDir().mkpath(directory))
        return {};
    const QString path = QDir(directory).filePath(name + QStringLiteral(".png"));
    return image.save(path, "PNG") ? path : QString();
}

bool isViewable(xcb_window_t window)
{
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, window), nullptr);
    // A window that no longer exists gives no reply and counts as not viewable.
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
}

xcb_window_t inputFocus()
{
    xcb_connection_t* c = connection();
    if (!c)
        return XCB_NONE;
    xcb_get_input_focus_reply_t* reply
        = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    // A failed request gives XCB_NONE too, the same value as when no window has the focus.
    const xcb_window_t focus = reply ? reply->focus : xcb_window_t { XCB_NONE };
    std::free(reply);
    return focus;
}

std::vector<uint32_t> property32(xcb_window_t window, const char* property)
{
    return X11Support::property32(connection(), window, property);
}

std::vector<QString> atomListProperty(xcb_window_t window, const char* property)
{
    xcb_connection_t* c = connection();
    if (!c)
        return {};
    std::vector<QString> names;
    // property32() does not check the type, so `property` must really hold atoms; other numbers
    // would be looked up as if they were atoms.
    for (uint32_t atom : property32(window, property))
        names.push_back(QString::fromStdString(X11Support::atomName(c, atom)));
    return names;
}

xcb_window_t windowId(QWidget& widget)
{
    return static_cast<xcb_window_t>(widget.winId());
}

ProbeWindow::ProbeWindow()
{
    setFocusPolicy(Qt::StrongFocus);
    // This tells Qt not to clear the background first, so paintEvent() must go on filling the
    // whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setWindowTitle(QStringLiteral("Probe window"));
}

void ProbeWindow::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Qt::white);
}

void ProbeWindow::mousePressEvent(QMouseEvent* event)
{
    // Every button counts. A double click counts as two presses, because QWidget's default
    // double-click handler calls this one.
    ++m_mousePresses;
    m_lastPressPosition = event->position().toPoint();
}

void ProbeWindow::keyPressEvent(QKeyEvent* event)
{
    // Keys without text, such as Shift or the arrows, add nothing. Backspace appends its control
    // character instead of removing a letter.
    m_typedText += event->text();
}

std::unique_ptr<ProbeWindow> openWhiteWindow(const QRect& geometry,
                                             std::chrono::milliseconds timeout)
{
    auto window = std::make_unique<ProbeWindow>();
    window->setGeometry(geometry);
    window->show();
    const xcb_window_t id = windowId(*window);
    const bool up = waitFor(
        [&] {
            // Without this check, a white area already on the screen could pass for the window
            // before it is mapped.
            if (!isViewable(id))
                return false;
            const QImage image = grabRoot(geometry);
            if (image.isNull())
                return false;
            const ChannelRange range = channelRange(image);
            // No channel can exceed 255, so a minimum of 255 means that every pixel is pure white.
            return range.min == 255;
        },
        timeout);
    // Returning null also destroys the window, so a failed attempt leaves nothing on the desktop.
    if (!up)
        return nullptr;
    return window;
}

bool giveFocus(QWidget& window, std::chrono::milliseconds timeout)
{
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    // The server refuses focus for a window that is not viewable. The checked request reports that
    // at once, instead of letting the wait run to its timeout. PARENT says where the focus goes if
    // the window later disappears.
    const bool sent = X11Support::succeeded(
        c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_PARENT, windowId(window),
                                       XCB_CURRENT_TIME));
    return sent && waitFor([&] { return window.isActiveWindow(); }, timeout);
}

bool raiseWindow(xcb_window_t window)
{
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    // No sibling is named in the request, so ABOVE means above all siblings.
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    return X11Support::succeeded(
        c, xcb_configure_window_checked(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above));
}

RequestRecorder::RequestRecorder(xcb_window_t resourceOfClient)
{
    // Two connections are needed because an enabled context keeps its connection busy with a
    // stream of replies; the request to disable it has to come over another one.
    m_control = xcb_connect(nullptr, nullptr);
    m_data = xcb_connect(nullptr, nullptr);
    // xcb_connect() returns an object even on failure, which the destructor still disconnects.
    // Each early return leaves m_started false and no thread, so stop() then yields an empty list.
    if (xcb_connection_has_error(m_control) || xcb_connection_has_error(m_data))
        return;
    const xcb_query_extension_reply_t* record = xcb_get_extension_data(m_control, &xcb_record_id);
    if (!record || !record->present)
        return;
    m_context = xcb_generate_id(m_control);
    xcb_record_range_t range {};
    // Core requests have major opcodes below 128 and extensions those from 128 up, so the two
    // ranges together cover every request, with all minor opcodes.
    range.core_requests = { 1, 127 };
    range.ext_requests.major = { 128, 255 };
    range.ext_requests.minor = { 0, 0xffff };
    const xcb_record_client_spec_t client = resourceOfClient;
    if (!X11Support::succeeded(m_control,
                               xcb_record_create_context_checked(m_control, m_context, 0, 1, 1,
                                                                 &client, &range)))
        return;
    // The first reply (start of data) arrives once the server records.
    const xcb_record_enable_context_cookie_t cookie = xcb_record_enable_context(m_data, m_context);
    // One enable request is answered by many replies, so the same cookie is used here and again
    // for each reply in the thread.
    xcb_record_enable_context_reply_t* first = xcb_record_enable_context_reply(m_data, cookie, nullptr);
    if (!first || first->category != recordStartOfData) {
        std::free(first);
        return;
    }
    std::free(first);
    m_started = true;
    // The thread starts only after the first reply has been taken, so m_data has one reader at a
    // time. It captures `this`, so it must be joined before the object goes away.
    m_receiver = std::make_unique<std::thread>([this, cookie] {
        for (;;) {
            xcb_record_enable_context_reply_t* reply
                = xcb_record_enable_context_reply(m_data, cookie, nullptr);
            // No reply means that the stream has ended or the connection broke, so the thread must
            // not ask again.
            if (!reply)
                return;
            const bool end = reply->category == recordEndOfData;
            if (reply->category == recordFromClient) {
                const uint8_t* data = xcb_record_enable_context_data(reply);
                const auto length = static_cast<size_t>(xcb_record_enable_context_data_length(reply));
                // Requests follow one another; a length of 0 is a big request, whose length
                // follows in the next four bytes.
                size_t at = 0;
                while (at + 4 <= length) {
                    Request request;
                    request.major = data[at];
                    request.minor = data[at + 1];
                    // The length counts 4-byte units, low byte first: the bytes 8, 0, 2, 0 give
                    // major 8 and 2 units, so the request is 8 bytes long and the next one starts
                    // 8 bytes on.
                    uint32_t words = static_cast<uint32_t>(data[at + 2] | (data[at + 3] << 8));
                    size_t targetAt = at + 4;
                    if (words == 0 && at + 8 <= length) {
                        std::memcpy(&words, data + at + 4, 4);
                        // The extended length pushes the request's own fields back by four bytes,
                        // so the target is found at byte 8.
                        targetAt = at + 8;
                    }
                    request.bytes = words * 4;
                    // A request of only 4 bytes has no target. Without the test of its size, the
                    // first bytes of the following request would be taken for one.
                    if (targetAt + 4 <= length && request.bytes >= 8)
                        std::memcpy(&request.target, data + targetAt, 4);
                    m_requests.push_back(request);
                    // A length of 0 would never advance `at`, and the loop would not end.
                    if (request.bytes == 0)
                        break;
                    at += request.bytes;
                }
            }
            std::free(reply);
            if (end)
                return;
        }
    });
}

RequestRecorder::~RequestRecorder()
{
    (void)stop();
    // stop() has joined the thread by now, so nothing reads from m_data while it is closed.
    if (m_control)
        xcb_disconnect(m_control);
    if (m_data)
        xcb_disconnect(m_data);
}

std::vector<RequestRecorder::Request> RequestRecorder::stop()
{
    // This makes stop() repeatable: after the first call the thread is gone, and later calls,
    // including the destructor's, return the same list.
    if (!m_receiver)
        return m_requests;
    const uint8_t opcodeOfSync = XCB_GET_INPUT_FOCUS;
    // The server handles one client's requests in order, so this reply shows that everything sent
    // earlier on this connection has been handled.
    if (xcb_connection_t* c = connection())
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // Disabling makes the server send the end-of-data reply that the thread waits for. It must
    // come before the join and be flushed, or the request could stay in xcb's buffer and join()
    // would wait forever.
    xcb_record_disable_context(m_control, m_context);
    xcb_flush(m_control);
    m_receiver->join();
    m_receiver.reset();
    xcb_record_free_context(m_control, m_context);
    xcb_flush(m_control);
    // The round trip itself is the last GetInputFocus recorded.
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it) {
        // The search runs from the back, so earlier GetInputFocus requests of the program itself
        // stay in the list. For A, B, sync, C, next(it).base() points at sync, and A, B remain.
        if (it->major == opcodeOfSync) {
            m_requests.erase(std::next(it).base(), m_requests.end());
            break;
        }
    }
    return m_requests;
}

uint8_t RequestRecorder::extensionOpcode(const char* name)
{
    xcb_connection_t* c = connection();
    if (!c)
        return 0;
    // Extension opcodes are the same for all clients of a server, so the result can be compared
    // with Request::major. They start at 128, so 0 is free to mean absent.
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
        c, xcb_query_extension(c, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const uint8_t opcode = reply && reply->present ? reply->major_opcode : 0;
    std::free(reply);
    return opcode;
}

ProcessResult runXdotool(const QStringList& arguments, std::chrono::milliseconds timeout)
{
    ProcessResult result;
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    // This wait blocks without Qt events, but only until the program starts. The timeout applies
    // to starting and to running separately.
    if (!process.waitForStarted(static_cast<int>(timeout.count()))) {
        result.errors = process.errorString();
        return result;
    }
    const bool finished
        = waitFor([&] { return process.state() == QProcess::NotRunning; }, timeout);
    // The output is read before a late program is killed, so what it had printed by then is still
    // returned.
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.errors = QString::fromLocal8Bit(process.readAllStandardError());
    if (!finished) {
        process.kill();
        // The killed program is waited for, so QProcess is not destroyed while it still runs.
        process.waitForFinished();
        return result;
    }
    // A crash leaves exitCode at -1 as well, since no meaningful exit code exists then.
    if (process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

} // namespace DesktopSupport
