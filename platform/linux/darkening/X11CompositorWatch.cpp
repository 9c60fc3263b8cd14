#include "X11CompositorWatch.h"

#include "RandrGamma.h"
#include "X11Support.h"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <array>
#include <cstdlib>

X11CompositorWatch::X11CompositorWatch()
{
    m_readQueued.setSingleShot(true);
    connect(&m_readQueued, &QTimer::timeout, this, &X11CompositorWatch::read);
    xcb_connection_t* watch = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(watch)) {
        xcb_disconnect(watch);
        return;
    }
    m_connection = watch;
    const xcb_screen_t* screen = X11Support::defaultScreen(watch);
    if (!screen)
        return;
    m_root = screen->root;
    // The three extensions asked for at once: one round trip instead of three, before the first
    // level.
    xcb_prefetch_extension_data(watch, &xcb_xfixes_id);
    xcb_prefetch_extension_data(watch, &xcb_composite_id);
    xcb_prefetch_extension_data(watch, &xcb_randr_id);

    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(watch, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
        // XFixes answers nothing before its version is asked.
        std::free(xcb_xfixes_query_version_reply(watch, xcb_xfixes_query_version(watch, 5, 0), nullptr));
        m_xfixesEvent = xfixes->first_event;
        xcb_xfixes_select_selection_input(watch, m_root, X11Support::compositorSelectionAtom(watch),
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER
                | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
                | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    const xcb_query_extension_reply_t* composite = xcb_get_extension_data(watch, &xcb_composite_id);
    if (composite && composite->present) {
        // Composite answers nothing before its version is asked.
        std::free(xcb_composite_query_version_reply(watch, xcb_composite_query_version(watch, 0, 4), nullptr));
        // Off the screen and unmanaged: no one sees or meets it.
        const std::array<uint32_t, 1> overrideRedirect { 1u };
        m_probe = xcb_generate_id(watch);
        xcb_create_window(watch, XCB_COPY_FROM_PARENT, m_probe, m_root, -2, -2, 1, 1, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, overrideRedirect.data());
        xcb_map_window(watch, m_probe);
    }
    xcb_flush(watch);
    m_notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(watch), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &X11CompositorWatch::read);
}

X11CompositorWatch::~X11CompositorWatch()
{
    // The notifier goes first, because disconnecting closes the descriptor it watches.
    m_notifier.reset();
    if (m_connection)
        xcb_disconnect(m_connection);
}

void X11CompositorWatch::followCrtcs(RandrGamma* gamma)
{
    // Stored ahead of the checks so that null takes effect: the server keeps sending RandR events,
    // but handle() then drops them.
    m_gamma = gamma;
    if (!m_connection || !gamma || !gamma->available() || m_randrEvent != 0)
        return;
    gamma->setAfterUse([this] { queueRead(); });
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(m_connection, &xcb_randr_id);
    if (randr && randr->present) {
        m_randrEvent = randr->first_event;
        xcb_randr_select_input(m_connection, m_root,
            XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE
                | XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        xcb_flush(m_connection);
    }
}

void X11CompositorWatch::queueRead()
{
    m_readQueued.start();
}

bool X11CompositorWatch::compositorRuns()
{
    return X11Support::compositorSelectionOwner(m_connection) != XCB_NONE;
}

// The compositor redirects every top-level window at once: the probe, a mapped window of one
// pixel off the screen, has a pixmap of its own exactly when they are redirected.
bool X11CompositorWatch::windowsRedirected()
{
    // Without a probe there is no way to tell, and the answer is that windows are redirected.
    if (!m_connection || m_probe == XCB_NONE)
        return true;
    const xcb_pixmap_t pixmap = xcb_generate_id(m_connection);
    const bool named = X11Support::succeeded(
        m_connection, xcb_composite_name_window_pixmap_checked(m_connection, m_probe, pixmap));
    // On success the server holds a new reference to the pixmap, which would pile up with every
    // call; on failure the id names nothing to free.
    if (named)
        xcb_free_pixmap(m_connection, pixmap);
    xcb_flush(m_connection);
    queueRead();
    return named;
}

void X11CompositorWatch::read()
{
    if (!m_connection)
        return;
    // Events that arrived during a round trip wait in xcb's queue, where the socket notifier
    // cannot see them: every use of the connection ends by queueing this read.
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        handle(event);
        std::free(event);
    }
    // A broken connection leaves its socket readable for good, and the notifier would keep waking
    // the event loop.
    if (xcb_connection_has_error(m_connection) && m_notifier)
        m_notifier->setEnabled(false);
}

void X11CompositorWatch::handle(const xcb_generic_event_t* event)
{
    // The top bit only marks events another client sent: 0xd7 becomes 0x57.
    const uint8_t type = event->response_type & 0x7f;
    // Event codes are relative to a base the server assigns. The test for 0 matters because errors
    // arrive here with type 0, and with an unset base they would pass for a selection change.
    if (m_xfixesEvent != 0 && type == m_xfixesEvent + XCB_XFIXES_SELECTION_NOTIFY) {
        if (m_compositorChanged)
            m_compositorChanged();
    } else if (m_randrEvent != 0
        && (type == m_randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == m_randrEvent + XCB_RANDR_NOTIFY)) {
        if (m_gamma && m_gamma->active()) {
            m_gamma->screenChanged();
            queueRead();
        }
    }
}
