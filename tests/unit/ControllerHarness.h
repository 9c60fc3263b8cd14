#pragma once

#include "FakeApplicationServices.h"
#include "FakeClock.h"
#include "FakeDarkening.h"
#include "FakeDesktopFrontEnd.h"
#include "FakeDisplayServices.h"
#include "FakeHotKeyRegistry.h"
#include "FakeLoginItems.h"
#include "FakeScreenList.h"
#include "FakeStatusBar.h"
#include "FakeOnScreenDisplay.h"
#include "FakeUserNotices.h"
#include "KeyRespondingSlider.h"
#include "MainMenu.h"
#include "PreferencesStore.h"
#include "SolvaneAppDelegate.h"

#include <QVariantMap>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the hot-key tests put in shortcut records: the modifier bits of the record layout and the
// keysyms of the arrow keys.
namespace RecordValues {
inline constexpr std::uint64_t shift = RecordModifier::Shift;
inline constexpr std::uint64_t control = RecordModifier::Control;
inline constexpr std::uint64_t alt = RecordModifier::Alt;
inline constexpr std::uint64_t super = RecordModifier::Super;
inline constexpr std::uint32_t upArrow = 0xff52;
inline constexpr std::uint32_t downArrow = 0xff54;
} // namespace RecordValues

// The real interface definition and controller over fake platform services and a preferences
// file in a temporary directory.
//
// A started harness is never destroyed: its watcher thread holds the controller for good, as in
// the program. The fake clock keeps that thread parked between the polls a test asks for.
struct ControllerHarness {
    FakeDisplayServices* displays = nullptr;
    FakeStatusBar* statusBar = nullptr;
    FakeScreenList* screens = nullptr;
    FakeClock* clock = nullptr;
    FakeApplicationServices* application = nullptr;
    // Null when the harness was made with a registry of the test's own.
    FakeHotKeyRegistry* hotKeys = nullptr;
    FakeLoginItems* loginItems = nullptr;
    FakeUserNotices* notices = nullptr;
    FakeDarkening* darkening = nullptr;
    FakeOnScreenDisplay* onScreenDisplay = nullptr;
    FakeDesktopFrontEnd* frontEnd = nullptr; // Absent until a test sets it
    PreferencesStore* preferences = nullptr;
    MainMenu* menu = nullptr;
    SolvaneAppDelegate* controller = nullptr;
    KeyRespondingSlider* slider = nullptr;

    // One answering display (id 1) at `panel`.
    static std::vector<FakeDisplayServices::Display> onePanel(float panel);

    // Builds everything up to the connected controller, with `stored` in the preferences file and
    // a single 1280 × 800 screen, `hotKeys` as the registry (a fake one when null) and
    // `frontEnd` as the desktop's front end (a new one when null). Call start() to run the
    // start-up sequence.
    static ControllerHarness& create(std::vector<FakeDisplayServices::Display> displays,
                                     const QVariantMap& stored = {},
                                     std::unique_ptr<HotKeyRegistry> hotKeys = nullptr,
                                     std::unique_ptr<FakeDesktopFrontEnd> frontEnd = nullptr);

    // A second run on this run's preferences file, with the same displays: what the next start of
    // the program finds. Not started.
    ControllerHarness& restart() const;

    // awakeFromNib, then waits until the watcher is parked in its first sleep.
    // With `settingsOpened`, the settings window is then made as its first showing makes it.
    void start(bool settingsOpened = true);

    // The user moves the slider to `level`.
    void drag(float level);
    // Lets the watcher take one poll and waits until it is parked again.
    void poll();

    float panel(FakeDisplayServices::DisplayId id = 1) const;
    std::vector<float> panelWrites(FakeDisplayServices::DisplayId id = 1) const;
    float storedLevel() const;

private:
    static ControllerHarness& createWithStore(std::vector<FakeDisplayServices::Display> displays,
                                              const QString& path,
                                              std::unique_ptr<HotKeyRegistry> hotKeys = nullptr,
                                              std::unique_ptr<FakeDesktopFrontEnd> frontEnd = nullptr);
};

// Names parameterised cases after the `name` member of their case.
struct CaseName {
    template <typename T> std::string operator()(const testing::TestParamInfo<T>& p) const
    {
        return p.param.name;
    }
};
