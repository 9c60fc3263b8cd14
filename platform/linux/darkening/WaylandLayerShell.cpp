/*
 * Gives libwayland the tables it needs to marshal layer-shell requests and decode events, and
 * wraps the requests in use as typed calls. An opcode is nothing but a position in these tables,
 * so tables, enums and the listener struct must keep the same order. getLayerSurface() makes a
 * proxy that takes over the shell's version, and the setters then send on that proxy through one
 * helper. The two functions at the end pump the connection by the library's protocol: prepare a
 * read, flush, then read or cancel, then dispatch.
 */
#include "WaylandLayerShell.h"

#include <wayland-client-protocol.h>

#include <poll.h>

namespace {

// The argument types of every message, in the order of their arguments; null for arguments
// that are no objects. get_popup's xdg_popup stays null: the overlay never makes popups, and the
// library needs an interface only to make a new object or to check an object of an event.
const struct wl_interface* getLayerSurfaceTypes[] = {
    &zwlr_layer_surface_v1_interface, &wl_surface_interface, &wl_output_interface, nullptr, nullptr,
};
// The library looks up one entry per argument, so this needs as many nulls as the longest message
// using it: set_margin with its four.
const struct wl_interface* noTypes[] = { nullptr, nullptr, nullptr, nullptr };

// A leading digit in a signature is the version the message appeared in; '?' marks a nullable
// argument; n new_id, o object, u uint, i int, s string.
const struct wl_message shellRequests[] = {
    { "get_layer_surface", "no?ous", getLayerSurfaceTypes },
    { "destroy", "3", noTypes },
};

// Entries without a wrapper still hold their place: without set_margin and get_popup,
// ack_configure would slide from opcode 6 to 4.
const struct wl_message surfaceRequests[] = {
    { "set_size", "uu", noTypes },
    { "set_anchor", "u", noTypes },
    { "set_exclusive_zone", "i", noTypes },
    { "set_margin", "iiii", noTypes },
    { "set_keyboard_interactivity", "u", noTypes },
    { "get_popup", "o", noTypes },
    { "ack_configure", "u", noTypes },
    { "destroy", "", noTypes },
    { "set_layer", "2u", noTypes },
};

// Event 0 calls the first member of SurfaceListener and event 1 the second.
const struct wl_message surfaceEvents[] = {
    { "configure", "uuu", noTypes },
    { "closed", "", noTypes },
};

enum ShellRequest : uint32_t { getLayerSurfaceRequest = 0, shellDestroyRequest = 1 };
enum SurfaceRequest : uint32_t {
    setSizeRequest = 0,
    setAnchorRequest = 1,
    setExclusiveZoneRequest = 2,
    setKeyboardInteractivityRequest = 4,
    ackConfigureRequest = 6,
    surfaceDestroyRequest = 7,
};

wl_proxy* proxy(void* object)
{
    return static_cast<wl_proxy*>(object);
}

// The arguments pass through C varargs, where nothing checks them against the signature: pass
// exactly a uint32_t for each 'u' and an int32_t for each 'i'.
void send(zwlr_layer_surface_v1* surface, uint32_t opcode, auto... arguments)
{
    wl_proxy_marshal_flags(proxy(surface), opcode, nullptr, wl_proxy_get_version(proxy(surface)), 0, arguments...);
}

} // namespace

extern "C" {
const struct wl_interface zwlr_layer_shell_v1_interface = {
    "zwlr_layer_shell_v1", 4, 2, shellRequests, 0, nullptr,
};
// The counts 9 and 2 must equal the lengths of the two arrays, since the library cannot measure
// them.
const struct wl_interface zwlr_layer_surface_v1_interface = {
    "zwlr_layer_surface_v1", 4, 9, surfaceRequests, 2, surfaceEvents,
};
}

namespace WaylandLayerShell {

zwlr_layer_surface_v1* getLayerSurface(
    zwlr_layer_shell_v1* shell, wl_surface* surface, wl_output* output, Layer layer, const char* nameSpace)
{
    // The null after the flags holds the place of the new_id argument, which the library fills
    // with the proxy it makes.
    wl_proxy* made = wl_proxy_marshal_flags(proxy(shell), getLayerSurfaceRequest, &zwlr_layer_surface_v1_interface,
        wl_proxy_get_version(proxy(shell)), 0, nullptr, surface, output, static_cast<uint32_t>(layer), nameSpace);
    return reinterpret_cast<zwlr_layer_surface_v1*>(made);
}

void destroy(zwlr_layer_shell_v1* shell)
{
    // A shell bound below version 3 does not know the request, and sending it would be a protocol
    // error that ends the connection.
    if (wl_proxy_get_version(proxy(shell)) >= 3)
        wl_proxy_marshal_flags(
            proxy(shell), shellDestroyRequest, nullptr, wl_proxy_get_version(proxy(shell)), WL_MARSHAL_FLAG_DESTROY);
    else
        wl_proxy_destroy(proxy(shell));
}

int addListener(zwlr_layer_surface_v1* surface, const SurfaceListener* listener, void* data)
{
    // The library calls the listener's members as an array of function pointers in event order.
    return wl_proxy_add_listener(proxy(surface), reinterpret_cast<void (**)(void)>(const_cast<SurfaceListener*>(listener)), data);
}

void setSize(zwlr_layer_surface_v1* surface, uint32_t width, uint32_t height)
{
    send(surface, setSizeRequest, width, height);
}

void setAnchor(zwlr_layer_surface_v1* surface, uint32_t anchor)
{
    send(surface, setAnchorRequest, anchor);
}

void setExclusiveZone(zwlr_layer_surface_v1* surface, int32_t zone)
{
    send(surface, setExclusiveZoneRequest, zone);
}

void setKeyboardInteractivity(zwlr_layer_surface_v1* surface, KeyboardInteractivity interactivity)
{
    send(surface, setKeyboardInteractivityRequest, static_cast<uint32_t>(interactivity));
}

void ackConfigure(zwlr_layer_surface_v1* surface, uint32_t serial)
{
    send(surface, ackConfigureRequest, serial);
}

void destroy(zwlr_layer_surface_v1* surface)
{
    // The flag frees the proxy along with sending the request, so the pointer is dead afterwards.
    wl_proxy_marshal_flags(proxy(surface), surfaceDestroyRequest, nullptr, wl_proxy_get_version(proxy(surface)),
        WL_MARSHAL_FLAG_DESTROY);
}

void serveEvents(wl_display* display)
{
    // Preparing fails as long as events are queued, so they are dispatched first. Leaving from
    // inside this loop needs no cancel, because no read has been prepared yet.
    while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0)
            return;
    }
    wl_display_flush(display);
    if (wl_display_read_events(display) == 0)
        wl_display_dispatch_pending(display);
}

bool roundTripWithin(wl_display* display, std::chrono::milliseconds bound)
{
    bool done = false;
    static const wl_callback_listener doneListener = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
    };
    wl_callback* sync = wl_display_sync(display);
    wl_callback_add_listener(sync, &doneListener, &done);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    pollfd socket { wl_display_get_fd(display), POLLIN, 0 };
    while (!done) {
        bool failed = false;
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                failed = true;
                break;
            }
        }
        if (failed)
            break;
        // The dispatch above may already have delivered the answer. Polling now could wait out the
        // whole bound for data that has already come, and a prepared read must be either read or
        // cancelled.
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        (void)wl_display_flush(display);
        // Worked out anew each turn, so a stream of other events cannot stretch the bound: with a
        // bound of 100 ms and 30 ms gone, poll gets 70.
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&socket, 1, static_cast<int>(left.count())) <= 0) {
            wl_display_cancel_read(display);
            break;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
            break;
    }
    // At the bound the answer may still be on its way. Destroying the callback keeps it from
    // writing to `done` after this stack frame is gone.
    wl_callback_destroy(sync);
    return done;
}

} // namespace WaylandLayerShell
