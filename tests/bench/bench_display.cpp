// getBrightness and setBrightness as the program makes them: through PanelBrightness on the sysfs
// backlight services with the kernel's device events (as the program builds them), over a sysfs
// tree on disk, and (for reference) setBrightness when the file is not writable and logind takes
// the write, on a private bus with python3-dbusmock's logind.
// Reports the median (p50) and p99 of single calls.
#include "LogindSessionBrightness.h"
#include "MockLogind.h"
#include "PanelBrightness.h"
#include "PerCall.h"
#include "PrivateBus.h"
#include "SessionBrightness.h"
#include "SysfsDisplayServices.h"
#include "SysfsTree.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// On disk: /tmp may be a tmpfs, which would make file access look cheaper than on sysfs.
const QString diskBase = QStringLiteral("/var/tmp");

// A laptop panel as i915 presents it: raw, under an enabled eDP connector, 96000 steps.
std::unique_ptr<SysfsTree> makeLaptopTree()
{
    auto tree = std::make_unique<SysfsTree>(diskBase);
    tree->addLaptopPanel();
    return tree;
}

void getBrightnessSysfs(benchmark::State& state)
{
    const auto tree = makeLaptopTree();
    SysfsDisplayServices services(QString::fromStdString(tree->root()), std::make_unique<NoSessionBrightness>(),
                                  SysfsDisplayServices::writeAttributeFile, SysfsDisplayServices::kernelDeviceEvents());
    const PanelBrightness panel(services);
    PerCall perCall(state);
    for (auto _ : state)
        perCall.time([&] { benchmark::DoNotOptimize(panel.getBrightness()); });
}

// Alternating, as during a drag in the backlight range: every call changes the device's value.
float alternating(bool& high)
{
    high = !high;
    return high ? 0.75f : 0.25f;
}

// The same value at every call, as during a drag in the overlay range, where the backlight is held
// at one level while only the overlay changes.
float held(bool&)
{
    return 0.0625f;
}

void setBrightnessSysfs(benchmark::State& state, float (*next)(bool&), const char* expected)
{
    const auto tree = makeLaptopTree();
    SysfsDisplayServices services(QString::fromStdString(tree->root()), std::make_unique<NoSessionBrightness>(),
                                  SysfsDisplayServices::writeAttributeFile, SysfsDisplayServices::kernelDeviceEvents());
    const PanelBrightness panel(services);
    PerCall perCall(state);
    bool high = false;
    for (auto _ : state) {
        const float value = next(high);
        perCall.time([&] { panel.setBrightness(value); });
    }
    const std::string last = tree->attribute("intel_backlight", "brightness");
    if (last != (expected ? expected : (high ? "72000" : "24000")))
        state.SkipWithError("the write did not reach the file");
}

// logind writes the device file itself once it accepts; the mock only records the call, so the
// file is set here as logind would set it (a few microseconds beside the D-Bus round trip).
class WritingLogind final : public SessionBrightness {
public:
    WritingLogind(const QDBusConnection& bus, SysfsTree& tree)
        : m_logind(bus)
        , m_tree(tree)
    {
    }

    bool setBrightness(const QString& subsystem, const QString& name, std::uint32_t value) override
    {
        if (!m_logind.setBrightness(subsystem, name, value))
            return false;
        m_tree.setAttribute(name.toStdString(), "brightness", std::to_string(value) + "\n");
        return true;
    }

private:
    LogindSessionBrightness m_logind;
    SysfsTree& m_tree;
};

void setBrightnessLogind(benchmark::State& state, float (*next)(bool&))
{
    PrivateBus bus;
    MockLogind logind(bus);
    if (!logind.error().isEmpty()) {
        state.SkipWithError(qPrintable(logind.error()));
        return;
    }
    const auto tree = makeLaptopTree();
    SysfsDisplayServices services(QString::fromStdString(tree->root()),
                                  std::make_unique<WritingLogind>(bus.connection(), *tree),
                                  [](SysfsDisplayServices::AttributeFile&, std::string_view) { return EACCES; },
                                  SysfsDisplayServices::kernelDeviceEvents());
    const PanelBrightness panel(services);
    PerCall perCall(state);
    bool high = false;
    for (auto _ : state) {
        const float value = next(high);
        perCall.time([&] { panel.setBrightness(value); });
    }
    if (logind.setBrightnessCalls().empty())
        state.SkipWithError("logind received no SetBrightness");
    state.counters["logind_calls"] = static_cast<double>(logind.setBrightnessCalls().size());
}

} // namespace

BENCHMARK(getBrightnessSysfs);
BENCHMARK_CAPTURE(setBrightnessSysfs, changing, alternating, nullptr);
// 0.0625 of 96000 steps.
BENCHMARK_CAPTURE(setBrightnessSysfs, same, held, "6000");
BENCHMARK_CAPTURE(setBrightnessLogind, changing, alternating)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(setBrightnessLogind, same, held)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    // QtDBus wants an application object; it is never run.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
