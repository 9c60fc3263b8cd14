#pragma once

#include "DisplayServices.h"

#include <memory>

class DdcDisplayServices;

// The program's display services: the backlights under /sys, with systemd-logind on the system
// bus for the writes the user may not make directly, and after them the external monitors that
// answer DDC/CI. Without a system bus, those writes fail and the direct ones still work. Call once
// the QCoreApplication exists. Never null.
std::unique_ptr<DisplayServices> makeLinuxDisplayServices();

// The panels of `panels` first, in their order, then the monitors of `monitors`: the first
// answering display, the one the watcher follows, stays the panel where there is one. Display ids
// pass through unchanged (the monitors' start at DdcDisplayServices::firstId, above any panel's).
// Thread-safe as its parts are.
class CombinedDisplayServices final : public DisplayServices {
public:
    CombinedDisplayServices(std::unique_ptr<DisplayServices> panels, std::unique_ptr<DdcDisplayServices> monitors);
    ~CombinedDisplayServices() override;

    CombinedDisplayServices(const CombinedDisplayServices&) = delete;
    CombinedDisplayServices& operator=(const CombinedDisplayServices&) = delete;

    DdcDisplayServices& monitors() { return *m_monitors; }

    bool activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count) override;
    bool hasCurrentMode(DisplayId display) override;
    bool readBrightness(DisplayId display, float* value) override;
    bool writeBrightness(DisplayId display, float value) override;
    bool describeDisplay(DisplayId display, Description* description) override;
    bool setBrightnessRange(DisplayId display, std::uint16_t lowest, std::uint16_t highest) override;
    // Both parts announce their own changes.
    void setDisplaysChanged(const std::function<void()>& changed) override;
    // The panels' announcements: monitors over DDC/CI announce nothing.
    bool announceChanges(const std::function<void()>& announced) override;
    bool answeringDisplays(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count) override;

private:
    DisplayServices& partFor(DisplayId display);

    std::unique_ptr<DisplayServices> m_panels;
    std::unique_ptr<DdcDisplayServices> m_monitors;
};
