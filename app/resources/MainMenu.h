#pragma once

#include "ApplicationMain.h"

#include <memory>

class Clock;
class DisplayServices;
class PreferencesStore;
class ScreenList;
class SolvaneAppDelegate;
class StatusBar;

// The platform services of a run; the interface definition keeps them for the whole run.
struct PlatformServices {
    std::unique_ptr<DisplayServices> displays;
    std::unique_ptr<PreferencesStore> preferences;
    std::unique_ptr<StatusBar> statusBar;
    std::unique_ptr<ScreenList> screens;
    std::unique_ptr<Clock> clock;
};

// The interface definition: creates the controller, the status menu with its slider and the
// settings window, and connects them to the controller's fields.
class MainMenu final : public InterfaceDefinition {
public:
    explicit MainMenu(PlatformServices services);
    ~MainMenu() override;

    void initializeClasses() override;
    void instantiate() override;
    void awakeFromNib() override;

    // The controller made by instantiate(), or null before.
    SolvaneAppDelegate* controller() const { return m_controller.get(); }

private:
    PlatformServices m_services;
    std::unique_ptr<SolvaneAppDelegate> m_controller;
};
