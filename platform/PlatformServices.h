#pragma once

#include "ApplicationServices.h"
#include "Clock.h"
#include "Darkening.h"
#include "DesktopFrontEnd.h"
#include "DisplayServices.h"
#include "HotKeys.h"
#include "LoginItems.h"
#include "OnScreenDisplay.h"
#include "PreferencesStore.h"
#include "ScreenList.h"
#include "StatusBar.h"
#include "UserNotices.h"

#include <QDBusConnection>

#include <memory>

// The platform services of a run, made once by the program (or a test) and kept by the interface
// definition for the whole run. Every entry is set: where the desktop lacks a service, a
// harmless stand-in answers; the entries that have a stand-in start with it. A new service is
// added here and nowhere else.
struct PlatformServices {
    std::unique_ptr<DisplayServices> displays;
    std::unique_ptr<PreferencesStore> preferences;
    std::unique_ptr<StatusBar> statusBar;
    std::unique_ptr<ScreenList> screens;
    std::unique_ptr<Clock> clock;
    std::unique_ptr<ApplicationServices> application;
    // A front end the desktop shows for the program beside or in place of the tray (GNOME's Shell
    // extension); the stand-in knows none. Before hotKeys, which may hand the hot keys to it.
    std::unique_ptr<DesktopFrontEnd> frontEnd = std::make_unique<DesktopFrontEnd>();
    std::unique_ptr<HotKeyRegistry> hotKeys;
    // The user's session bus, where the program offers its scripting interface; a connection that
    // is not connected where there is none (and in tests that want none).
    QDBusConnection sessionBus { QString() };
    std::unique_ptr<LoginItems> loginItems;
    // What does not work, told to the user; and whether a tray is there to reach them through.
    std::unique_ptr<UserNotices> notices = std::make_unique<StandardErrorNotices>();
    // Darkening the picture below the lowest backlight: the overlay's way to the screens.
    std::unique_ptr<Darkening> darkening = std::make_unique<NoDarkening>();
    // The level shown on screen when it changes while the menu is closed; shows nothing unless
    // a run sets one.
    std::unique_ptr<OnScreenDisplay> onScreenDisplay = std::make_unique<NoOnScreenDisplay>();
};
