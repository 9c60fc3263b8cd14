// External monitors as the controller meets them: setBrightness through PanelBrightness on the
// panels and monitors combined (a laptop panel over a sysfs tree on disk, and 0 or 2 monitors
// behind the DDC worker on the fake backend, each transaction of which sleeps 45 ms as a real
// one does), and a two-second drag at 60 reports a second on the real clock, counting what the
// monitors were told.
// setBrightness reports the median (p50) and p99 of single calls on the calling thread.
#include "DdcDisplayServices.h"
#include "FakeDdcBackend.h"
#include "LinuxDisplayServices.h"
#include "PanelBrightness.h"
#include "PerCall.h"
#include "SessionBrightness.h"
#include "SysfsDisplayServices.h"
#include "SysfsTree.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// On disk: /tmp may be a tmpfs, which would make file access look cheaper than on sysfs.
std::unique_ptr<SysfsTree> makeLaptopTree()
{
    auto tree = std::make_unique<SysfsTree>(QStringLiteral("/var/tmp"));
    tree->addLaptopPanel();
    return tree;
}

struct Setup {
    std::unique_ptr<SysfsTree> tree = makeLaptopTree();
    FakeDdcBackend* backend = nullptr;
    std::unique_ptr<CombinedDisplayServices> services;

    explicit Setup(int monitors)
    {
        backend = new FakeDdcBackend([] { return std::chrono::steady_clock::now(); },
                                     [] { std::this_thread::sleep_for(45ms); });
        for (int i = 0; i < monitors; ++i) {
            FakeDdcBackend::FakeMonitor m;
            m.identity = {"DEL", 0x4123, "SN" + std::to_string(i), {}};
            m.model = "DELL U2720Q";
            m.bus = 3 + i;
            m.value = 50;
            backend->add(m);
        }
        auto panels = std::make_unique<SysfsDisplayServices>(
            QString::fromStdString(tree->root()), std::make_unique<NoSessionBrightness>(),
            SysfsDisplayServices::writeAttributeFile, SysfsDisplayServices::kernelDeviceEvents());
        auto ddc = std::make_unique<DdcDisplayServices>(std::unique_ptr<DdcBackend>(backend));
        services = std::make_unique<CombinedDisplayServices>(std::move(panels), std::move(ddc));
        // The detection: the monitors answer once it is done.
        const PanelBrightness panel(*services);
        for (int i = 0; i < 1000 && countAnswering() != 1 + monitors; ++i)
            std::this_thread::sleep_for(1ms);
    }

    int countAnswering()
    {
        DisplayServices::DisplayId ids[16] {};
        std::uint32_t count = 0;
        (void)services->activeDisplayList(16, ids, &count);
        return static_cast<int>(count);
    }
};

// A value that changes at every call, as during a drag in the backlight range.
void setBrightnessCombined(benchmark::State& state)
{
    Setup setup(static_cast<int>(state.range(0)));
    const PanelBrightness panel(*setup.services);
    PerCall perCall(state);
    int step = 0;
    for (auto _ : state) {
        const float value = static_cast<float>(step++ % 100) / 100.0f;
        perCall.time([&] { panel.setBrightness(value); });
    }
    state.counters["answering"] = setup.countAnswering();
}

// Two seconds of slider reports every 16 ms through the middle of the backlight range, as the
// controller writes them, then a wait for the monitors to settle.
void dragTwoSeconds(benchmark::State& state)
{
    for (auto _ : state) {
        Setup setup(2);
        const PanelBrightness panel(*setup.services);
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        float value = 0.0f;
        for (int step = 0; last - start < 2s; ++step) {
            value = 0.9f - 0.6f * static_cast<float>(step) / 125.0f;
            panel.setBrightness(value);
            last = std::chrono::steady_clock::now();
            std::this_thread::sleep_until(start + (step + 1) * 16ms);
        }
        const std::uint16_t final = DdcDisplayServices::vcpValueFor(value, 100);
        for (int i = 0; i < 300 && (setup.backend->monitor("SN0").value != final
                                    || setup.backend->monitor("SN1").value != final); ++i)
            std::this_thread::sleep_for(10ms);
        double worstDelay = 0.0;
        double mostPerSecond = 0.0;
        for (const char* serial : {"SN0", "SN1"}) {
            const auto writes = setup.backend->writes(serial);
            if (writes.empty() || writes.back().value != final) {
                state.SkipWithError("a monitor did not reach the drag's last value");
                return;
            }
            worstDelay = std::max(worstDelay, std::chrono::duration<double, std::milli>(writes.back().at - last).count());
            // The most writes in any one second of the drag and after it.
            for (const auto& w : writes) {
                const auto inSecond = std::count_if(writes.begin(), writes.end(), [&](const auto& o) {
                    return o.at >= w.at && o.at < w.at + 1s;
                });
                mostPerSecond = std::max(mostPerSecond, static_cast<double>(inSecond));
            }
            state.counters[std::string("writes_") + serial] = static_cast<double>(writes.size());
        }
        state.counters["last_change_to_written_ms"] = worstDelay;
        state.counters["most_writes_in_1s"] = mostPerSecond;
    }
}

} // namespace

BENCHMARK(setBrightnessCombined)->Arg(0)->Arg(2)->UseManualTime();
BENCHMARK(dragTwoSeconds)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
