#pragma once

#include "DisplayServices.h"

#include <QString>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class SessionBrightness;

// The panel backlights of the kernel's backlight class, `<root>/class/backlight/<name>`.
//
// One panel often appears twice: as a firmware (ACPI) or platform (vendor laptop driver) interface
// and as the GPU driver's raw register interface. Only one of them is listed, so that a panel is
// never driven through two interfaces with different scales. The rule is the one the kernel's
// layout allows: a raw device under a PCI display controller is left out when a firmware or
// platform device belongs to the same PCI device, or when any firmware or platform device sits
// on the platform bus (a vendor driver there knows no card, and laptops have one panel). A raw
// device elsewhere (an SoC's own backlight, a USB or I2C panel) is its own panel.
//
// The brightness is brightness / max_brightness. A write never switches the backlight off: 0.0
// maps to the lowest lit step. Where the process may not write the sysfs file, the write goes to
// the session manager instead (`session`), which knows the user owns the seat.
//
// The device reports back the value last written by this object as long as it still holds the
// raw step that write produced, so that reading after writing never looks like an outside change.
// For the same reason a write that would produce the raw step the device already holds from our
// last write is not made again: in the overlay range every drag step writes the same step, and
// through the session manager each costs a round trip. What the device holds is known from a read
// made on the same thread just before (the caller reads before it writes), else read afresh; a
// device that holds anything else, an outside change included, is written. Nor is a step that such
// a read just before found, whoever wrote it: a caller that adopts an outside change writes back
// what it read, and that write could only land over a newer change made meanwhile.
//
// The listing is kept between calls while the device-change source (`changes`) reports nothing;
// without one, the class directory is read at every call. With one, the answering displays a
// write goes to are kept as well, until a device event, a failed write or a read that answers
// otherwise than before says they may have changed; and so is each brightness file's open
// descriptor, until the listing is read again: a device that went and came back under the same
// name is written through its new file, never through the old one. A class entry whose link
// leads out of <root>/devices is no device of the kernel's and is never listed.
//
// It never runs a helper program (no shell, pkexec or setuid tool) and never addresses another
// user's session: the only privileged path is the session manager, asked for the caller's own.
class SysfsDisplayServices final : public DisplayServices {
public:
    // The kernel's backlight types, in order of preference. A firmware or platform interface knows
    // the panel's usable range; a raw one is the bare register. Missing or unknown counts as raw.
    enum class Type { Firmware, Platform, Raw };

    // One attribute file, held open between writes where the device's comings and goings are
    // announced: a level change then costs one write instead of an open, a write and a close.
    // Safe on any thread; writes through one object come one at a time.
    class AttributeFile {
    public:
        explicit AttributeFile(std::string path);
        ~AttributeFile();
        AttributeFile(const AttributeFile&) = delete;
        AttributeFile& operator=(const AttributeFile&) = delete;

        const std::string& path() const { return m_path; }
        // Replaces the file's content with `text` through the descriptor held from an earlier
        // write, else through a new one, which is then held. A write through a held descriptor
        // that fails (a device that went away answers ENODEV) is made once more through a new
        // one. Returns 0, or the errno of the failed open or write; a descriptor that failed is
        // not held.
        int write(std::string_view text);

    private:
        int writeHeld(std::string_view text) const;
        void close();

        const std::string m_path;
        std::mutex m_mutex;
        int m_fd = -1;
        bool m_regular = false; // a plain file standing in for an attribute (a test's tree, umockdev)
    };

    // Replaces the content of the attribute file `file` with `text`. Returns 0, or the errno of
    // the failed open or write.
    using AttributeWriter = std::function<int(AttributeFile& file, std::string_view text)>;

    // One device event as the kernel (or udev) sends it: KEY=VALUE fields, each ended by a NUL.
    struct DeviceEvent {
        std::string_view fields; // without the kernel's "ACTION@DEVPATH" line or udev's header
        bool lost = false;       // events were lost or cut here: anything may have changed
        // The value of the field `key` ("SUBSYSTEM"), or nothing.
        std::optional<std::string_view> value(std::string_view key) const;
    };
    using DeviceEventListener = std::function<void(const DeviceEvent&)>;

    // Tells the listing whether the backlight devices may have changed since it last asked.
    class DeviceChanges {
    public:
        virtual ~DeviceChanges() = default;

        // Calls `listener` for every event from now on, on the thread that reads it: the source's
        // own reader thread, which the first listener starts, or a caller of mayHaveChanged. The
        // listener must return at once and must not call into the source. Any thread.
        virtual void addListener(DeviceEventListener listener) = 0;

        // True when a backlight or DRM device may have been added, removed or replaced since the
        // previous call, and at the first call; false only when nothing can have changed. Called
        // by one thread at a time (the listing serialises its calls), never blocks. A source that
        // loses track (an overflowed queue, a failed receive) answers true.
        virtual bool mayHaveChanged() = 0;
    };

    // The kernel's device events (a NETLINK_KOBJECT_UEVENT socket on the kernel's group) for the
    // real /sys. Null where they cannot be had or would not arrive: the socket cannot be made, or
    // this process's network namespace belongs to a user namespace other than the initial one
    // (a sandbox), where the kernel sends no device events. Null means: read the directory at
    // every call. `onDrmChange`, where set, is called for every DRM "change" event read (a
    // connector's monitor plugged in or out), on the thread that reads it: the reader thread once
    // a listener is added, else the asking one.
    static std::unique_ptr<DeviceChanges> kernelDeviceEvents(std::function<void()> onDrmChange = {});

    // Device events in the kernel's format ("ACTION@DEVPATH" and KEY=VALUE fields, each ended by
    // a NUL, one per datagram), read without blocking from `socket`, which the object then owns.
    // For the kernel's socket and for tests that play the kernel. Null for a negative descriptor.
    static std::unique_ptr<DeviceChanges> deviceEventsFrom(int socket, std::function<void()> onDrmChange = {});

    // `sysfsRoot` is "/sys" in the program, a temporary tree in tests. `session` serves the writes
    // this process may not make itself (EACCES, EPERM). `writer` makes the direct file writes.
    // `changes` tells when the listing must be read again (see kernelDeviceEvents); null: always.
    SysfsDisplayServices(const QString& sysfsRoot, std::unique_ptr<SessionBrightness> session,
                         AttributeWriter writer = writeAttributeFile,
                         std::unique_ptr<DeviceChanges> changes = nullptr);
    ~SysfsDisplayServices() override;

    SysfsDisplayServices(const SysfsDisplayServices&) = delete;
    SysfsDisplayServices& operator=(const SysfsDisplayServices&) = delete;

    // The plain POSIX write, AttributeFile::write.
    static int writeAttributeFile(AttributeFile& file, std::string_view text);

    bool activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count) override;
    bool hasCurrentMode(DisplayId display) override;
    bool readBrightness(DisplayId display, float* value) override;
    bool writeBrightness(DisplayId display, float value) override;
    // Announces the backlight class's change events (every write through sysfs, logind's
    // included, and the drivers' hot-key updates). False without a device-change source.
    bool announceChanges(const std::function<void()>& announced) override;
    bool answeringDisplays(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count) override;

    // Every device event of the device-change source (see DeviceChanges::addListener), for other
    // displays that follow the same kernel events. False, and never called, without a source.
    bool addDeviceEventListener(DeviceEventListener listener);

private:
    struct Written {
        std::uint64_t ticket = 0; // 0: none
        std::uint32_t raw = 0;
        float value = 0.0f;
    };
    // The raw step a read found, by whom and when; it stands for the device's content only until
    // anything else is done with the device.
    struct LastRead {
        std::uint64_t serial = 0; // 0: none
        std::uint32_t raw = 0;
        std::thread::id thread;
        std::chrono::steady_clock::time_point at;
    };
    // A device seen by some listing. The index in m_devices + 1 is its display id; entries are
    // never removed, so an id keeps naming the same device for the life of the object.
    struct Device {
        std::string name;
        std::string brightnessPath;
        std::string blPowerPath;
        std::string connectorEnabledPath;
        // What the class link pointed to when the fields below were read. None of them changes
        // while the device exists, so they are read again only when the link does.
        std::optional<std::string> linkTarget;
        Type type = Type::Raw;
        std::string devicePath;        // the device's directory, without the class link
        std::string displayController; // the PCI display controller it hangs under, or empty
        bool onPlatformBus = false;
        bool outsideDevices = false; // the link leads out of <root>/devices: never listed
        std::uint32_t maxBrightness = 0; // 0 until a usable one was read
        // Held between writes while the listing stands; without device events, a write's own.
        std::shared_ptr<AttributeFile> brightnessFile;
        Written written; // the last write that succeeded
        Written pending; // a write under way
        std::uint64_t serial = 0; // counts the reads and writes made on the device
        LastRead lastRead;
        std::optional<bool> answered; // the last mode check and read, both passed or not
    };

    Device* find(DisplayId display);
    Device& deviceNamed(const std::string& name);
    // Reads the class directory and the new devices' attributes; false when it cannot be read.
    bool scan(std::vector<DisplayId>& listed);
    // Brings m_listed up to date; m_listMutex held. False when the list cannot be had.
    bool refreshListing();
    // Records whether the device answered; a change voids the kept answering displays.
    void noteAnswer(Device& device, bool answered);

    std::string m_root;
    std::string m_classDirectory;
    std::unique_ptr<SessionBrightness> m_session;
    AttributeWriter m_writer;

    std::mutex m_listMutex; // serialises listings; guards m_changes and m_listed
    std::unique_ptr<DeviceChanges> m_changes;
    std::optional<std::vector<DisplayId>> m_listed; // the last listing, in list order
    std::optional<std::vector<DisplayId>> m_answering; // of m_listed; kept only with m_changes
    std::atomic<std::uint64_t> m_answersChanged {0}; // counts what voids m_answering
    std::uint64_t m_answeringAt = 0; // m_answersChanged when m_answering was made

    std::mutex m_mutex; // guards m_devices and m_nextTicket
    std::vector<Device> m_devices;
    std::uint64_t m_nextTicket = 1;
};
