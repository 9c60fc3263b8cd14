// sliderChanged as the slider calls it during a drag: the level stored and written out to a
// preferences file on disk, the panel written, the overlay set. Reports p50 and p99 per call.
#include "FakeApplicationServices.h"
#include "FakeClock.h"
#include "FakeDisplayServices.h"
#include "FakeHotKeyRegistry.h"
#include "FakeLoginItems.h"
#include "FakeUserNotices.h"
#include "FakeScreenList.h"
#include "FakeStatusBar.h"
#include "KeyRespondingSlider.h"
#include "MainMenu.h"
#include "PreferencesStore.h"
#include "SolvaneAppDelegate.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

// Under the build directory, which is on disk; /tmp may be a tmpfs and would hide the flush.
QString diskDirectory()
{
    return QDir::currentPath() + QStringLiteral("/bench-store");
}

MainMenu& makeMenu(const QString& storePath)
{
    PlatformServices services;
    auto displays = std::make_unique<FakeDisplayServices>();
    displays->setDisplays({ { 1, true, true, true, 0.5f } });
    services.displays = std::move(displays);
    services.preferences = std::make_unique<PreferencesStore>(storePath);
    services.statusBar = std::make_unique<FakeStatusBar>();
    auto screens = std::make_unique<FakeScreenList>();
    screens->mainFrame = QRectF(0, 0, 1920, 1080);
    screens->frames = { QRectF(0, 0, 1920, 1080) };
    services.screens = std::move(screens);
    services.clock = std::make_unique<FakeClock>();
    services.application = std::make_unique<FakeApplicationServices>();
    services.hotKeys = std::make_unique<FakeHotKeyRegistry>();
    services.loginItems = std::make_unique<FakeLoginItems>();
    services.notices = std::make_unique<FakeUserNotices>();
    // Kept for the life of the process: the watcher thread holds the controller.
    auto* menu = new MainMenu(std::move(services));
    menu->initializeClasses();
    menu->instantiate();
    menu->awakeFromNib();
    return *menu;
}

void sliderChangedDuringDrag(benchmark::State& state)
{
    QDir().mkpath(diskDirectory());
    static MainMenu& menu = makeMenu(diskDirectory() + QStringLiteral("/Solvane.conf"));
    SolvaneAppDelegate& controller = *menu.controller();
    KeyRespondingSlider& slider = *controller.bSlider;

    std::vector<double> micros;
    micros.reserve(100000);
    float level = 0.2f;
    for (auto _ : state) {
        // A drag across the overlay and backlight ranges, a new level at every call.
        level += 0.0137f;
        if (level > 2.0f)
            level = 0.2f;
        slider.setFloatValue(level);
        const auto start = std::chrono::steady_clock::now();
        controller.sliderChanged(&slider);
        const auto end = std::chrono::steady_clock::now();
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.back();
}
BENCHMARK(sliderChangedDuringDrag)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
