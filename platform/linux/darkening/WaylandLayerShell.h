#pragma once

// The client side of the wlroots layer-shell protocol (zwlr_layer_shell_v1 version 4), which no
// Debian 12 package ships: the two interfaces with their requests and events, and inline
// wrappers in the manner of wayland-scanner's client headers. Only what the overlay uses is
// wrapped; the interface tables carry every request and event, so the library marshals and
// dispatches the whole protocol correctly.
//
// zwlr_layer_shell_v1 (no events):
//   0 get_layer_surface(new_id zwlr_layer_surface_v1, object wl_surface, object? wl_output,
//                       uint layer, string namespace)
//   1 destroy()                                   since version 3
// zwlr_layer_surface_v1:
//   requests 0 set_size(uint width, uint height)   1 set_anchor(uint anchor)
//            2 set_exclusive_zone(int zone)        3 set_margin(int top, right, bottom, left)
//            4 set_keyboard_interactivity(uint)    5 get_popup(object xdg_popup)
//            6 ack_configure(uint serial)          7 destroy()
//            8 set_layer(uint layer)               since version 2
//   events   0 configure(uint serial, uint width, uint height)
//            1 closed()

#include <wayland-client.h>

#include <chrono>
#include <cstdint>

extern "C" {
extern const struct wl_interface zwlr_layer_shell_v1_interface;
extern const struct wl_interface zwlr_layer_surface_v1_interface;
}

struct zwlr_layer_shell_v1;
struct zwlr_layer_surface_v1;

namespace WaylandLayerShell {

// The highest version described here.
inline constexpr uint32_t version = 4;

enum Layer : uint32_t { background = 0, bottom = 1, top = 2, overlay = 3 };
enum Anchor : uint32_t { anchorTop = 1, anchorBottom = 2, anchorLeft = 4, anchorRight = 8 };
// Version 4 names the values of set_keyboard_interactivity; 0 meant "no keyboard" before too.
enum KeyboardInteractivity : uint32_t { keyboardNone = 0, keyboardExclusive = 1, keyboardOnDemand = 2 };

struct SurfaceListener {
    void (*configure)(void* data, zwlr_layer_surface_v1* surface, uint32_t serial, uint32_t width, uint32_t height);
    void (*closed)(void* data, zwlr_layer_surface_v1* surface);
};

// `output` may be null: the compositor then picks one.
zwlr_layer_surface_v1* getLayerSurface(zwlr_layer_shell_v1* shell, wl_surface* surface, wl_output* output,
    Layer layer, const char* nameSpace);
// The shell's destroy request where the bound version has it, else the proxy only.
void destroy(zwlr_layer_shell_v1* shell);

int addListener(zwlr_layer_surface_v1* surface, const SurfaceListener* listener, void* data);
void setSize(zwlr_layer_surface_v1* surface, uint32_t width, uint32_t height);
void setAnchor(zwlr_layer_surface_v1* surface, uint32_t anchor);
void setExclusiveZone(zwlr_layer_surface_v1* surface, int32_t zone);
void setKeyboardInteractivity(zwlr_layer_surface_v1* surface, KeyboardInteractivity interactivity);
void ackConfigure(zwlr_layer_surface_v1* surface, uint32_t serial);
void destroy(zwlr_layer_surface_v1* surface);

// The reading protocol of a client that shares no queue with other threads, for its socket's
// notifier: dispatches what is queued until the library lets it read, reads what the socket
// holds (never blocking) and dispatches that. The caller flushes and looks at the connection's
// error afterwards.
void serveEvents(wl_display* display);

// wl_display_roundtrip with a bound of our own: dispatches until the compositor has answered a
// sync sent now, or `bound` has passed (wl_display_roundtrip waits for good on a compositor that
// does not answer). True once answered; false at the bound or when the connection failed.
// Blocks the calling thread for at most `bound`.
bool roundTripWithin(wl_display* display, std::chrono::milliseconds bound);

} // namespace WaylandLayerShell
