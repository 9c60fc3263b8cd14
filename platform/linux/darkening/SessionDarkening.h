#pragma once

#include "Darkening.h"

#include <xcb/xcb.h>

#include <memory>

// The darkening of the session the program runs in, chosen by what the session offers: the
// layer surface where the Wayland compositor offers the layer shell; on X (XWayland included
// elsewhere) the translucent window and the gamma ramps, handed between as compositors come
// and go (DarkeningSelector); the stand-in that cannot darken without either.
//
// `xConnection` is the application's X connection (Qt's, on the xcb platform), null where Qt
// runs on no X server; it outlives the darkening. `layerShellDisplay` names the Wayland display
// whose compositor offers the layer shell (as WAYLAND_DISPLAY does), null where there is none;
// a compositor that turns out to lack it leaves the choice to X.
// Gamma ramps a killed run left dark are written back before anything else. Main thread, once
// the QGuiApplication exists.
std::unique_ptr<Darkening> makeSessionDarkening(xcb_connection_t* xConnection, const char* layerShellDisplay);
