#include "SessionDarkening.h"

#include "DarkeningSelector.h"
#include "FramePacer.h"
#include "RandrGamma.h"
#include "WaylandLayerOverlay.h"
#include "X11CompositorWatch.h"
#include "X11OverlayWindow.h"

namespace {
// Frames a compositor takes to draw a newly mapped window; the ramps are written back after.
constexpr int handOverFrames = 3;
} // namespace

std::unique_ptr<Darkening> makeSessionDarkening(xcb_connection_t* xConnection, const char* layerShellDisplay)
{
    if (layerShellDisplay) {
        if (std::unique_ptr<WaylandLayerOverlay> layer = WaylandLayerOverlay::connectTo(layerShellDisplay))
            return layer;
    }
    if (!xConnection)
        return std::make_unique<NoDarkening>();

    auto watch = std::make_unique<X11CompositorWatch>();
    std::unique_ptr<Darkening> gamma;
    if (watch->connection() && watch->root() != XCB_NONE) {
        const RandrGamma::StateLocation state = RandrGamma::sessionStateLocation();
        // Before the ramps are first read, so that they are read as the user had them.
        if (!state.file.isEmpty())
            (void)RandrGamma::recover(watch->connection(), watch->root(), state.file);
        auto ramps = std::make_unique<RandrGamma>(watch->connection(), watch->root(), state.file, state.problem);
        watch->followCrtcs(ramps.get());
        gamma = std::move(ramps);
    } else {
        gamma = std::make_unique<NoDarkening>();
    }
    std::unique_ptr<Darkening> window = X11OverlayWindow::create(xConnection, QRectF());
    if (!window)
        window = std::make_unique<NoDarkening>();
    DarkeningSelector::Timing timing;
    timing.handOver = handOverFrames * FramePacer::primaryScreenFrame();
    return std::make_unique<DarkeningSelector>(std::move(watch), std::move(window), std::move(gamma), timing);
}
