// The cost of one opacity change of the layer-shell overlay on a Wayland compositor: the call as
// the controller makes it (a new one-pixel buffer attached and committed on every output, and the
// requests flushed to the socket), and the same call followed by a round trip on the overlay's own
// connection, which returns once the compositor has handled the commit (not once it has shown it:
// the compositor draws at its next frame). Opacities alternate so that every call changes the
// 8-bit step. Run inside a Wayland session whose compositor offers the layer shell, e.g.
//   tests/wayland/with-sway.sh -- build/release/tests/bench/bench_wayland_overlay
// Reports the median (p50) and p99 of single calls in microseconds.
#include "PerCall.h"
#include "WaylandLayerOverlay.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

WaylandLayerOverlay* overlay = nullptr;

// Neighbours differ by far more than one step of 1/255.
constexpr std::array opacities { 0.25f, 0.5f, 0.3f, 0.75f, 0.1f, 0.6f };

void setOpacity(benchmark::State& state)
{
    PerCall perCall(state);
    std::size_t next = 0;
    for (auto _ : state) {
        const float opacity = opacities[next++ % opacities.size()];
        perCall.time([&] { overlay->setOpacity(opacity); });
        // Outside the timing, so that the compositor's replies never pile up in the socket.
        if (!overlay->roundTrip())
            state.SkipWithError("the Wayland connection failed");
    }
    state.counters["outputs"] = overlay->configuredSurfaces();
}
BENCHMARK(setOpacity)->UseManualTime()->Unit(benchmark::kMicrosecond);

void setOpacityRoundTrip(benchmark::State& state)
{
    PerCall perCall(state);
    std::size_t next = 0;
    bool ok = true;
    for (auto _ : state) {
        const float opacity = opacities[next++ % opacities.size()];
        perCall.time([&] {
            overlay->setOpacity(opacity);
            ok = overlay->roundTrip();
        });
        if (!ok)
            state.SkipWithError("the Wayland connection failed");
    }
    state.counters["outputs"] = overlay->configuredSurfaces();
}
BENCHMARK(setOpacityRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const char* display = std::getenv("WAYLAND_DISPLAY");
    std::unique_ptr<WaylandLayerOverlay> made = display ? WaylandLayerOverlay::connectTo(display) : nullptr;
    if (!made) {
        std::fprintf(stderr, "bench_wayland_overlay: needs a Wayland compositor with the layer shell (WAYLAND_DISPLAY)\n");
        return 1;
    }
    overlay = made.get();
    overlay->show();
    for (int i = 0; i < 100 && overlay->configuredSurfaces() == 0; ++i)
        overlay->roundTrip();
    if (overlay->configuredSurfaces() == 0) {
        std::fprintf(stderr, "bench_wayland_overlay: the compositor configured no overlay surface\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    overlay->hide();
    overlay->roundTrip();
    return 0;
}
