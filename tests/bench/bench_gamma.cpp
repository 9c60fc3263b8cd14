// The cost of a gamma change as the overlay makes it without a compositor: the kept ramps of one
// CRTC scaled and written with a checked request (one round trip), and the whole apply() over
// every CRTC of the screen. Run on an X server with gamma ramps, e.g.
//   tests/desktop/with-desktop.sh --no-compositor --no-tray --no-dbus -- build/release/tests/bench/bench_gamma
// (Xvfb: one CRTC of 256 entries) or with --xorg-dummy (Xorg's dummy driver).
#include "RandrGamma.h"
#include "X11Support.h"

#include <QGuiApplication>
#include <QStandardPaths>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

xcb_connection_t* connection = nullptr;
xcb_window_t root = XCB_NONE;

void BM_WriteOneCrtc(benchmark::State& state)
{
    const std::vector<RandrGamma::Ramps> kept = RandrGamma::readAll(connection, root);
    if (kept.empty()) {
        state.SkipWithError("no CRTC with gamma ramps");
        return;
    }
    float opacity = 0.0f;
    for (auto _ : state) {
        opacity = opacity > 0.8f ? 0.0f : opacity + 0.01f;
        const bool ok = RandrGamma::writeAll(connection, { RandrGamma::scaled(kept.front(), opacity) });
        benchmark::DoNotOptimize(ok);
    }
    (void)RandrGamma::writeAll(connection, kept);
    state.counters["entries"] = static_cast<double>(kept.front().red.size());
}
BENCHMARK(BM_WriteOneCrtc)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ApplyAllCrtcs(benchmark::State& state)
{
    RandrGamma gamma(connection, root,
        QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/bench-gamma"));
    float opacity = 0.01f;
    for (auto _ : state) {
        opacity = opacity > 0.8f ? 0.01f : opacity + 0.01f;
        benchmark::DoNotOptimize(gamma.apply(opacity));
    }
    (void)gamma.restore();
    state.counters["crtcs"] = static_cast<double>(RandrGamma::readAll(connection, root).size());
}
BENCHMARK(BM_ApplyAllCrtcs)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    connection = X11Support::applicationConnection();
    const xcb_screen_t* screen = X11Support::defaultScreen(connection);
    if (!screen) {
        std::fprintf(stderr, "bench_gamma: needs an X server (QT_QPA_PLATFORM=xcb)\n");
        return 1;
    }
    root = screen->root;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
