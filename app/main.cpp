#include "ApplicationMain.h"
#include "Clock.h"
#include "LinuxDisplayServices.h"
#include "MainMenu.h"
#include "PreferencesStore.h"
#include "ScreenList.h"
#include "StatusBar.h"

int main(int argc, char** argv)
{
    return applicationMain(argc, argv, [] {
        PlatformServices services;
        services.displays = makeLinuxDisplayServices();
        services.preferences = std::make_unique<PreferencesStore>(PreferencesStore::defaultFilePath());
        services.statusBar = std::make_unique<TrayStatusBar>();
        services.screens = std::make_unique<QtScreenList>();
        services.clock = std::make_unique<SteadyClock>();
        return std::make_unique<MainMenu>(std::move(services));
    });
}
