#pragma once

#include <QString>

#include <cstdint>

// Sets a device's brightness through the desktop session's manager, on behalf of a user who may
// not write the device's sysfs file (no udev rule grants the seat user access). The manager
// decides whether the caller may: on Linux, systemd-logind allows the owner of the session.
class SessionBrightness {
public:
    virtual ~SessionBrightness() = default;

    // Sets the device `name` (its directory name in sysfs, e.g. "intel_backlight") of the kernel
    // subsystem `subsystem` ("backlight") to `value`, in the device's own raw units
    // (0 to its max_brightness; the manager does not rescale). Any thread; blocks for at most a
    // short, fixed timeout. False when the manager is absent, does not answer in time or refuses;
    // the brightness is then unchanged as far as the caller can tell.
    virtual bool setBrightness(const QString& subsystem, const QString& name, std::uint32_t value) = 0;
};

// Stands in where there is no session manager to ask (no system bus): refuses every request.
class NoSessionBrightness final : public SessionBrightness {
public:
    bool setBrightness(const QString&, const QString&, std::uint32_t) override { return false; }
};
