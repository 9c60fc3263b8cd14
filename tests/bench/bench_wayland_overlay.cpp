// The cost of one opacity change of the layer-shell overlay on a Wayland compositor: the call as
// the controller makes it (a new one-pixel buffer attached and committed on every output, and the
// requests flushed to the socket), and the same call followed by a round trip on the overlay's own
// connection, which returns once the compositor has handled the commit (not once it has shown it:
// the compositor draws at its next frame). Opacities alternate so that every call changes the
// 8-bit step. Run inside a Wayland session whose compositor offers the layer shell, e.g.
//   tests/wayland/with-sway.sh -- build/release/tests/bench/bench_wayland_overlay
// Reports the median (p50) and p99 of single calls in microseconds.
//
// With --paced SECONDS it instead changes the opacity every 4 ms for that long, as a drag of the
// slider does, serving the compositor's events in between, and prints the compositor's CPU time
// (utime + stime of the process named kwin_wayland or sway) per change.
#include "PerCall.h"
#include "WaylandLayerOverlay.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

// The compositor's process: the first named kwin_wayland or sway; 0 when none.
int compositorPid()
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(entry));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const QByteArray name = comm.readAll().trimmed();
        if (name == "kwin_wayland" || name == "sway")
            return entry.toInt();
    }
    return 0;
}

// utime + stime of `pid`, in clock ticks.
long long cpuTicks(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

int paced(double seconds)
{
    const int compositor = compositorPid();
    if (compositor == 0) {
        std::fprintf(stderr, "bench_wayland_overlay: no kwin_wayland or sway process\n");
        return 1;
    }
    const long long before = cpuTicks(compositor);
    QElapsedTimer clock;
    clock.start();
    long long changes = 0;
    while (clock.elapsed() < static_cast<qint64>(seconds * 1000)) {
        overlay->setOpacity(opacities[static_cast<std::size_t>(changes++) % opacities.size()]);
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 4) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            QThread::usleep(200);
        }
    }
    // The last changes drawn.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 200)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const double ms = static_cast<double>(cpuTicks(compositor) - before) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("%lld changes 4 ms apart over %.1f s: compositor CPU %.0f ms, %.2f ms per change\n", changes,
        static_cast<double>(clock.elapsed()) / 1000.0, ms, ms / static_cast<double>(changes));
    return 0;
}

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
    if (argc == 3 && std::string(argv[1]) == "--paced") {
        const int status = paced(std::atof(argv[2]));
        overlay->hide();
        overlay->roundTrip();
        return status;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    overlay->hide();
    overlay->roundTrip();
    return 0;
}
