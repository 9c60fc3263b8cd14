#pragma once

// Small helpers over the application's X connection (Qt's own, on the xcb platform), shared by
// the overlay, the tests on the test desktop and everything else that talks to the X server
// directly. Every function takes a null connection and then does nothing and returns the
// "absent" value (null, XCB_NONE, false, empty). Calls that wait for a reply block on a round
// trip to the X server; none of them touches Qt's event queue, so they may be called from the
// main thread at any time. Errors of checked requests are collected here and never reach Qt's
// error handler.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace X11Support {

// The X connection when the application runs on Qt's xcb platform, else null (the offscreen
// platform of the unit tests, or no QGuiApplication yet).
xcb_connection_t* applicationConnection();

// The number of the default screen of the display, as xcb_connect reads it from DISPLAY
// (":0.1" is screen 1); 0 when DISPLAY does not parse.
int defaultScreenNumber();
// The default screen of `connection`, or null.
const xcb_screen_t* defaultScreen(xcb_connection_t* connection);

// The atom named `name`, created if need be; XCB_ATOM_NONE on failure.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name);
// The atoms of `names`, in their order, asked for in one round trip.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection, std::span<const char* const> names);
// The name of `atom`; empty when it has none.
std::string atomName(xcb_connection_t* connection, xcb_atom_t atom);

// "<display>.<screen>" of the display xcb_connect connects to (DISPLAY), preceded by
// "<host>_" for a remote one: a name for what belongs to one X screen.
std::string displayKey();

// The atom _NET_WM_CM_S<n> for the default screen n; XCB_ATOM_NONE on failure.
xcb_atom_t compositorSelectionAtom(xcb_connection_t* connection);
// The owner of _NET_WM_CM_S<n> for the default screen n, the selection a compositing manager
// holds while it runs; XCB_NONE when no compositor runs.
xcb_window_t compositorSelectionOwner(xcb_connection_t* connection);

// Waits for the result of a checked request and collects its error: true when it succeeded.
bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie);

// The values of a 32-bit property of `window` (any type); empty when it is unset or not 32-bit.
std::vector<uint32_t> property32(xcb_connection_t* connection, xcb_window_t window, const char* property);

// A TrueColor visual of depth 32 on `screen` (the ARGB visual a compositor blends by its alpha
// channel), or nothing when the server offers none.
std::optional<xcb_visualid_t> argbVisual(const xcb_screen_t* screen);

// The name of the RandR output of the default screen that shows the monitor whose EDID begins
// with `edid` (its first block of 128 bytes is compared; the output's EDID property also holds
// the extension blocks); empty when no output has it or `edid` is shorter than a block. X
// drivers name outputs their own way ("DisplayPort-0", "DP1", "DP-1" for the same connector),
// so the EDID is what ties a monitor found on the I2C bus to the screen the desktop shows it as.
std::string outputShowingEdid(xcb_connection_t* connection, const std::vector<uint8_t>& edid);

} // namespace X11Support
