/*
 * Assembles a real menu and controller over fake services and lets tests drive them step by step.
 * Every construction path ends in createWithStore, which hands ownership of the services to the
 * menu and keeps raw pointers to them for the test. The preferences file links one harness to the
 * next: create fills it beforehand, restart reuses it. The watcher runs on its own thread, so
 * start and poll wait on the fake clock's sleep count before returning. Call start before poll,
 * since poll counts on a parked watcher.
 */
#include "ControllerHarness.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {
QString freshStorePath()
{
    // One directory serves the whole process and is removed at exit. The counter keeps harnesses
    // apart: the first gets store-1/Solvane.conf, the second store-2/Solvane.conf.
    static QTemporaryDir root;
    static int counter = 0;
    return root.filePath(QStringLiteral("store-%1/Solvane.conf").arg(++counter));
}
// Every harness stays reachable for the life of the test process, as its watcher may run on.
std::vector<ControllerHarness*>& harnesses()
{
    // The vector is itself never deleted, so no destructor at exit can drop the pointers while a
    // watcher still runs.
    static auto* all = new std::vector<ControllerHarness*>;
    return *all;
}
} // namespace

std::vector<FakeDisplayServices::Display> ControllerHarness::onePanel(float panel)
{
    FakeDisplayServices::Display display;
    display.id = 1;
    display.brightness = panel;
    return { display };
}

ControllerHarness& ControllerHarness::create(std::vector<FakeDisplayServices::Display> displays,
                                             const QVariantMap& stored,
                                             std::unique_ptr<HotKeyRegistry> hotKeys,
                                             std::unique_ptr<FakeDesktopFrontEnd> frontEnd)
{
    const QString path = freshStorePath();
    {
        // A separate store writes the initial values and is gone by the end of the block, before
        // the harness opens its own on the same path.
        PreferencesStore writer(path);
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            writer.setObject(it.key(), it.value());
        writer.synchronize();
    }
    return createWithStore(std::move(displays), path, std::move(hotKeys), std::move(frontEnd));
}

ControllerHarness& ControllerHarness::restart() const
{
    (void)preferences->commitPending();
    // No registry or front end is passed on, so the new run gets fresh fakes even if this one was
    // given the test's own.
    return createWithStore(displays->displayList(), preferences->filePath());
}

ControllerHarness& ControllerHarness::createWithStore(std::vector<FakeDisplayServices::Display> displays,
                                                      const QString& path,
                                                      std::unique_ptr<HotKeyRegistry> hotKeys,
                                                      std::unique_ptr<FakeDesktopFrontEnd> frontEnd)
{
    auto* h = new ControllerHarness;
    harnesses().push_back(h);
    PlatformServices services;
    auto fakeDisplays = std::make_unique<FakeDisplayServices>();
    fakeDisplays->setDisplays(std::move(displays));
    // The raw pointer must be taken before the move, which leaves the unique_ptr null. The same
    // order holds for each service below.
    h->displays = fakeDisplays.get();
    services.displays = std::move(fakeDisplays);

    auto preferences = std::make_unique<PreferencesStore>(path);
    h->preferences = preferences.get();
    services.preferences = std::move(preferences);

    auto statusBar = std::make_unique<FakeStatusBar>();
    h->statusBar = statusBar.get();
    services.statusBar = std::move(statusBar);

    auto screens = std::make_unique<FakeScreenList>();
    screens->mainFrame = QRectF(0, 0, 1280, 800);
    screens->frames = { QRectF(0, 0, 1280, 800) };
    h->screens = screens.get();
    services.screens = std::move(screens);

    auto clock = std::make_unique<FakeClock>();
    h->clock = clock.get();
    services.clock = std::move(clock);

    // A registry from the caller is known only by its base type, so h->hotKeys stays null for it.
    if (!hotKeys) {
        auto fake = std::make_unique<FakeHotKeyRegistry>();
        h->hotKeys = fake.get();
        hotKeys = std::move(fake);
    }
    services.hotKeys = std::move(hotKeys);

    auto application = std::make_unique<FakeApplicationServices>();
    h->application = application.get();
    services.application = std::move(application);

    auto loginItems = std::make_unique<FakeLoginItems>();
    h->loginItems = loginItems.get();
    services.loginItems = std::move(loginItems);

    auto notices = std::make_unique<FakeUserNotices>();
    h->notices = notices.get();
    services.notices = std::move(notices);
    auto onScreen = std::make_unique<FakeOnScreenDisplay>();
    h->onScreenDisplay = onScreen.get();
    services.onScreenDisplay = std::move(onScreen);

    auto darkening = std::make_unique<FakeDarkening>();
    h->darkening = darkening.get();
    services.darkening = std::move(darkening);
    if (!frontEnd)
        frontEnd = std::make_unique<FakeDesktopFrontEnd>();
    // Unlike the registry, a front end passed in is already the fake type, so this pointer is set
    // either way.
    h->frontEnd = frontEnd.get();
    services.frontEnd = std::move(frontEnd);

    // All services must be in place by now, as the move gives them away. The controller and its
    // slider are fetched only after instantiate.
    h->menu = new MainMenu(std::move(services));
    h->menu->initializeClasses();
    h->menu->instantiate();
    h->controller = h->menu->controller();
    h->slider = h->controller->bSlider;
    return *h;
}

void ControllerHarness::start(bool settingsOpened)
{
    menu->awakeFromNib();
    if (settingsOpened)
        (void)controller->loadSettingsWindow();
    // Wait before clearing: the watcher could otherwise still add start-up writes to the list. A
    // failed ASSERT leaves only this function, not the calling test.
    ASSERT_TRUE(clock->waitForSleepCount(1)) << "the watcher never went to sleep";
    displays->clearWrites();
}

void ControllerHarness::drag(float level)
{
    // The value goes in first, because sliderChanged is handed the slider and not the level.
    slider->setFloatValue(level);
    controller->sliderChanged(slider);
}

void ControllerHarness::poll()
{
    // Read the count before the release. Afterwards the watcher may already be asleep again, and
    // the wait would be for one sleep too many. Parked in sleep 1, it waits for sleep 2.
    const std::size_t before = clock->sleepCount();
    clock->releaseOne();
    ASSERT_TRUE(clock->waitForSleepCount(before + 1)) << "the watcher did not come back from its poll";
}

float ControllerHarness::panel(FakeDisplayServices::DisplayId id) const
{
    const auto d = displays->display(id);
    // An id the fake does not know gives -1.
    return d ? d->brightness : -1.0f;
}

std::vector<float> ControllerHarness::panelWrites(FakeDisplayServices::DisplayId id) const
{
    std::vector<float> values;
    // Start-up writes are missing here, since start clears the list.
    for (const auto& w : displays->writes())
        if (w.id == id)
            values.push_back(w.value);
    return values;
}

float ControllerHarness::storedLevel() const
{
    // The level as a new run would read it: whatever the store still holds goes to disk first.
    preferences->commitPending();
    // A second store reads the file, so the result does not come from the values the controller's
    // store holds in memory.
    PreferencesStore reader(preferences->filePath());
    bool ok = false;
    const float value = reader.floatForKey(QStringLiteral("lastBrightness"), &ok);
    // When no float can be read for the key, the result is -1.
    return ok ? value : -1.0f;
}
