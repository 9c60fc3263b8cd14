#pragma once

#include "ApplicationMain.h"
#include "PlatformServices.h"

#include <memory>

class DisplaySliders;
class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class ScriptingInterface;
class SolvaneAppDelegate;

// The interface definition: creates the controller, the status menu with its slider and
// commands, and the settings window, and connects them to the controller's fields and actions.
class MainMenu final : public InterfaceDefinition {
public:
    explicit MainMenu(PlatformServices services);
    ~MainMenu() override;

    void initializeClasses() override;
    void instantiate() override;
    void awakeFromNib() override;
    void applicationWillTerminate() override;

    // The controller made by instantiate(), or null before.
    SolvaneAppDelegate* controller() const { return m_controller.get(); }
    PlatformServices& services() { return m_services; }
    // The "Displays" part of the menu and the monitors' ranges; null before awakeFromNib.
    DisplaySliders* displaySliders() const { return m_displaySliders.get(); }

private:
    std::unique_ptr<QWidget> makeSettingsWindow();
    QWidget* makeFrontEndRow(QWidget* window, QLabel* reach);

    PlatformServices m_services;
    std::unique_ptr<SolvaneAppDelegate> m_controller;
    std::unique_ptr<ScriptingInterface> m_scripting;
    QAction* m_displaysPlace = nullptr; // the separator the "Displays" part goes before
    // The monitors' ranges, in the settings window once that is made; until then in a holder
    // that is never shown.
    std::unique_ptr<QWidget> m_rangesHolder;
    QGroupBox* m_rangesBox = nullptr;
    std::unique_ptr<DisplaySliders> m_displaySliders;
};
