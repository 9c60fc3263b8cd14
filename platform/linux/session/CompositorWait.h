#pragma once

#include <chrono>
#include <functional>

// A Wayland session's compositor that crashed or restarts: whether it serves its sockets again.
// KDE's kwin_wayland_wrapper, for one, keeps the Wayland and X11 sockets open across a restart of
// KWin and hands them to the new KWin, whose XWayland then answers on the same display.
namespace CompositorWait {

// Whether this is a Wayland session, as the look at the session found it (the X server is a
// compositor's XWayland, SessionProbe::xwayland): told once at the start; false until then.
// Main thread.
void setWaylandSession(bool wayland);
bool waylandSession();

// Waits until the X server of DISPLAY (the compositor's XWayland) answers a new connection and
// the compositor's Wayland socket (WAYLAND_DISPLAY, under XDG_RUNTIME_DIR unless absolute)
// takes one, and returns true; false once `bound` has passed, the runtime directory is gone (the
// session has ended), or `stop` says so (asked every tenth of a second). Blocks the caller; an X
// server that takes the connection and never answers holds only a thread of its own, which stays
// behind.
bool waitUntilServed(std::chrono::milliseconds bound, const std::function<bool()>& stop);

} // namespace CompositorWait
