#pragma once

#include "DisplayServices.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class SessionBrightness;

// The panel backlights of the kernel's backlight class, `<root>/class/backlight/<name>`.
//
// One panel often appears twice: as a firmware (ACPI) or platform interface and as the GPU
// driver's raw register interface on the same card. Only the preferred one is listed, so that a
// panel is never driven through two interfaces with different scales.
//
// The brightness is brightness / max_brightness. A write never switches the backlight off: 0.0
// maps to the lowest lit step. Where the process may not write the sysfs file, the write goes to
// the session manager instead (`session`), which knows the user owns the seat.
//
// The device reports back the value last written by this object as long as it still holds the
// raw step that write produced, so that reading after writing never looks like an outside change.
//
// It never runs a helper program (no shell, pkexec or setuid tool) and never addresses another
// user's session: the only privileged path is the session manager, asked for the caller's own.
class SysfsDisplayServices final : public DisplayServices {
public:
    // The kernel's backlight types, in order of preference. A firmware or platform interface knows
    // the panel's usable range; a raw one is the bare register. Missing or unknown counts as raw.
    enum class Type { Firmware, Platform, Raw };

    // Replaces the content of the attribute file at `path` with `text`. Returns 0, or the errno of
    // the failed open or write.
    using AttributeWriter = std::function<int(const std::string& path, std::string_view text)>;

    // `sysfsRoot` is "/sys" in the program, a temporary tree in tests. `session` serves the writes
    // this process may not make itself (EACCES, EPERM). `writer` makes the direct file writes.
    SysfsDisplayServices(const QString& sysfsRoot, std::unique_ptr<SessionBrightness> session,
                         AttributeWriter writer = writeAttributeFile);
    ~SysfsDisplayServices() override;

    SysfsDisplayServices(const SysfsDisplayServices&) = delete;
    SysfsDisplayServices& operator=(const SysfsDisplayServices&) = delete;

    // The plain POSIX write: open, one write, cut the file to the text, close.
    static int writeAttributeFile(const std::string& path, std::string_view text);

    bool activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count) override;
    bool hasCurrentMode(DisplayId display) override;
    bool readBrightness(DisplayId display, float* value) override;
    bool writeBrightness(DisplayId display, float value) override;

private:
    struct Written {
        std::uint64_t ticket = 0; // 0: none
        std::uint32_t raw = 0;
        float value = 0.0f;
    };
    // A device seen by some listing. The index in m_devices + 1 is its display id; entries are
    // never removed, so an id keeps naming the same device for the life of the object.
    struct Device {
        std::string name;
        std::string brightnessPath;
        std::string blPowerPath;
        std::string connectorEnabledPath;
        // What the class link pointed to when type and card were read. Neither changes while the
        // device exists, so they are read again only when the link does.
        std::optional<std::string> linkTarget;
        Type type = Type::Raw;
        std::string card;
        std::uint32_t maxBrightness = 0; // 0 until a usable one was read
        Written written; // the last write that succeeded
        Written pending; // a write under way
    };

    Device* find(DisplayId display);
    Device& deviceNamed(const std::string& name);

    std::string m_classDirectory;
    std::unique_ptr<SessionBrightness> m_session;
    AttributeWriter m_writer;

    std::mutex m_mutex; // guards m_devices and m_nextTicket
    std::vector<Device> m_devices;
    std::uint64_t m_nextTicket = 1;
};
