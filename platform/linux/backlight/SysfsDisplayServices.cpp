#include "SysfsDisplayServices.h"

#include "SessionBrightness.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Type = SysfsDisplayServices::Type;

Type typeOf(std::string_view type)
{
    if (type == "firmware")
        return Type::Firmware;
    if (type == "platform")
        return Type::Platform;
    return Type::Raw;
}

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view space = " \t\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Sysfs attributes are small and come whole from one read. Returns the number of bytes read, or
// nothing when the file cannot be opened or read.
std::optional<std::size_t> readAttribute(const std::string& path, char* buffer, std::size_t size)
{
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    ssize_t n = -1;
    do
        n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    return static_cast<std::size_t>(n);
}

std::optional<std::uint32_t> parseUnsigned(std::string_view text)
{
    text = trimmed(text);
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> readUnsigned(const std::string& path)
{
    std::array<char, 32> buffer {};
    const auto length = readAttribute(path, buffer.data(), buffer.size());
    if (!length)
        return std::nullopt;
    return parseUnsigned(std::string_view(buffer.data(), *length));
}

// Reads a short text attribute; nothing when it is absent or unreadable.
std::optional<std::string> readText(const std::string& path)
{
    std::array<char, 64> buffer {};
    const auto length = readAttribute(path, buffer.data(), buffer.size());
    if (!length)
        return std::nullopt;
    return std::string(trimmed(std::string_view(buffer.data(), *length)));
}

// The target of a class entry's link; empty when the entry is no link.
std::string linkTargetOf(const std::string& classEntry)
{
    std::array<char, PATH_MAX> target {};
    const ssize_t n = ::readlink(classEntry.c_str(), target.data(), target.size() - 1);
    return n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : std::string();
}

// The device directory a class entry links to. sysfs links /class/backlight/<name> relatively into
// /devices, and the devices tree holds no further links on the way, so a lexical clean-up gives the
// device path without resolving every component. An entry that is no link stands for itself.
std::string devicePathOf(const std::string& classEntry, const std::string& linkTarget)
{
    if (linkTarget.empty())
        return classEntry;
    const std::filesystem::path link(linkTarget);
    return (link.is_absolute() ? link : std::filesystem::path(classEntry).parent_path() / link)
        .lexically_normal()
        .string();
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The kernel names a PCI device by its address, domain:bus:slot.function ("0000:00:02.0"); the
// host bridge above it ("pci0000:00") and everything else in the tree are named otherwise.
bool isPciAddress(std::string_view name)
{
    const std::size_t colon = name.find(':');
    if (colon == 0 || colon == std::string_view::npos || name.size() != colon + 8)
        return false;
    const std::string_view rest = name.substr(colon);
    return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(colon), isHex) && rest[0] == ':'
        && isHex(rest[1]) && isHex(rest[2]) && rest[3] == ':' && isHex(rest[4]) && isHex(rest[5]) && rest[6] == '.'
        && rest[7] >= '0' && rest[7] <= '7';
}

// The PCI device nearest above the device at `devicePath` when it is a display controller (PCI
// base class 0x03: VGA, XGA, 3D and other display controllers), else empty. A raw backlight hangs
// under its card's connector, <gpu>/drm/cardN/cardN-eDP-1/<name>.
std::string displayControllerOf(const std::string& devicePath)
{
    for (std::size_t end = devicePath.rfind('/'); end != std::string::npos && end > 0;
         end = devicePath.rfind('/', end - 1)) {
        const std::size_t start = devicePath.rfind('/', end - 1);
        if (start == std::string::npos)
            break;
        if (!isPciAddress(std::string_view(devicePath).substr(start + 1, end - start - 1)))
            continue;
        const std::string pci = devicePath.substr(0, end);
        const auto pciClass = readText(pci + "/class");
        return pciClass && pciClass->starts_with("0x03") ? pci : std::string();
    }
    return {};
}

// What one listing finds in the class directory, before the lock is taken.
struct Entry {
    std::string name;
    std::string linkTarget;
};

// The lowest step that is still lit: 1 %, and never 0.
std::uint32_t floorOf(std::uint32_t max)
{
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::uint64_t { max } + 50) / 100));
}

std::uint32_t rawFor(float value, std::uint32_t max)
{
    const std::uint32_t lowest = floorOf(max);
    // Double precision: 96000 steps need more than a float's 24 bits once multiplied.
    const double scaled = static_cast<double>(value) * static_cast<double>(max);
    if (!(scaled > static_cast<double>(lowest)))
        return lowest;
    if (scaled >= static_cast<double>(max))
        return max;
    return static_cast<std::uint32_t>(std::lround(scaled));
}

using DeviceEvent = SysfsDisplayServices::DeviceEvent;

// The fields of one datagram: the kernel's start with "ACTION@DEVPATH", udev's re-broadcast with
// its "libudev" header, which ends where the first field begins.
std::string_view fieldsOf(std::string_view datagram)
{
    constexpr std::string_view udevMagic("libudev\0", 8);
    if (datagram.starts_with(udevMagic)) {
        const std::size_t at = datagram.find("ACTION=");
        return at == std::string_view::npos ? std::string_view() : datagram.substr(at);
    }
    const std::size_t end = datagram.find('\0');
    if (end != std::string_view::npos && datagram.substr(0, end).find('@') != std::string_view::npos)
        return datagram.substr(end + 1);
    return datagram;
}

// Whether the device list may have changed: any event of the backlight or DRM subsystems but the
// backlight class's brightness announcement, which names its SOURCE (sysfs, hotkey, unknown).
bool concernsListing(const DeviceEvent& event)
{
    if (event.lost)
        return true;
    const auto subsystem = event.value("SUBSYSTEM");
    if (subsystem == "drm")
        return true;
    if (subsystem != "backlight")
        return false;
    return !(event.value("ACTION") == "change" && event.value("SOURCE"));
}

// Every event of a backlight (its brightness announced, a device come or gone) or of a DRM
// connector may change what the first answering display reads.
bool announcesBrightness(const DeviceEvent& event)
{
    const auto subsystem = event.value("SUBSYSTEM");
    return event.lost || subsystem == "backlight" || subsystem == "drm";
}

// A DRM device's "change" event: the kernel's hot-plug announcement of a connector.
bool isDrmChange(const DeviceEvent& event)
{
    return event.value("SUBSYSTEM") == "drm" && event.value("ACTION") == "change";
}

class SocketDeviceChanges final : public SysfsDisplayServices::DeviceChanges {
public:
    SocketDeviceChanges(int socket, std::function<void()> onDrmChange)
        : m_socket(socket)
        , m_onDrmChange(std::move(onDrmChange))
    {
    }
    ~SocketDeviceChanges() override
    {
        if (m_reader.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(m_stop, &one, sizeof one);
            m_reader.join();
            ::close(m_stop);
        }
        ::close(m_socket);
    }

    SocketDeviceChanges(const SocketDeviceChanges&) = delete;
    SocketDeviceChanges& operator=(const SocketDeviceChanges&) = delete;

    bool mayHaveChanged() override
    {
        // The reader thread takes every event as it comes; without it, the listing reads them.
        if (!m_reading.load())
            drain();
        const bool first = m_first;
        m_first = false;
        return m_listingChanged.exchange(false) || first;
    }

    void addListener(SysfsDisplayServices::DeviceEventListener listener) override
    {
        std::lock_guard lock(m_mutex);
        m_listeners.push_back(std::move(listener));
        if (m_reader.joinable())
            return;
        m_stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_stop < 0) {
            // Without a reader the listeners still hear what the listings read.
            return;
        }
        m_reading = true;
        m_reader = std::thread([this] { readEvents(); });
    }

private:
    // Reads every event queued now, without blocking, and hands them to the listeners.
    void drain()
    {
        std::vector<std::pair<std::string, bool>> events;
        std::vector<SysfsDisplayServices::DeviceEventListener> listeners;
        {
            std::lock_guard lock(m_mutex);
            // The kernel caps one event at 2048 bytes; a longer datagram is cut and counts as lost.
            std::array<char, 4096> buffer {};
            for (;;) {
                const ssize_t n = ::recv(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    // ENOBUFS: the queue overflowed and events were lost. Whatever was lost may
                    // have been ours; the queue is drained all the same, so that the next call
                    // starts clean. Any other error: the source has lost track.
                    if (errno != EAGAIN && errno != EWOULDBLOCK)
                        events.emplace_back(std::string(), true);
                    if (errno == ENOBUFS)
                        continue;
                    break;
                }
                if (n == 0)
                    break;
                const bool cut = static_cast<std::size_t>(n) > buffer.size();
                events.emplace_back(cut ? std::string()
                                        : std::string(fieldsOf(std::string_view(buffer.data(), static_cast<std::size_t>(n)))),
                                    cut);
            }
            for (const auto& [fields, lost] : events) {
                if (concernsListing(DeviceEvent { fields, lost }))
                    m_listingChanged = true;
            }
            if (!events.empty())
                listeners = m_listeners;
        }
        for (const auto& [fields, lost] : events) {
            const DeviceEvent event { fields, lost };
            if (m_onDrmChange && isDrmChange(event))
                m_onDrmChange();
            for (const auto& listener : listeners)
                listener(event);
        }
    }

    void readEvents()
    {
        (void)pthread_setname_np(pthread_self(), "device-events");
        std::array<pollfd, 2> fds { pollfd { m_socket, POLLIN, 0 }, pollfd { m_stop, POLLIN, 0 } };
        for (;;) {
            const int n = ::poll(fds.data(), fds.size(), -1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || fds[1].revents != 0)
                break;
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
                // A socket that reports only errors would spin this loop: the listings read on.
                break;
            }
            drain();
        }
        m_reading = false;
    }

    int m_socket;
    std::function<void()> m_onDrmChange; // see kernelDeviceEvents
    int m_stop = -1;
    bool m_first = true; // the listings' own, serialised by them
    std::atomic<bool> m_listingChanged { false };
    std::atomic<bool> m_reading { false }; // the reader thread takes the events
    std::mutex m_mutex; // serialises the reads of the socket; guards m_listeners
    std::vector<SysfsDisplayServices::DeviceEventListener> m_listeners;
    std::thread m_reader;
};

// Whether the kernel's device events reach this network namespace: it sends them only into
// namespaces that belong to the initial user namespace, whose nsfs inode number is fixed.
bool kernelEventsReachUs()
{
    constexpr unsigned long nsGetUserNs = 0xb701; // NS_GET_USERNS, _IO(0xb7, 0x1)
    constexpr ino_t initialUserNamespace = 0xEFFFFFFDU;
    const int net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (net < 0)
        return false;
    const int owner = ::ioctl(net, nsGetUserNs);
    ::close(net);
    if (owner < 0)
        return false;
    struct stat status {};
    const bool initial = ::fstat(owner, &status) == 0 && status.st_ino == initialUserNamespace;
    ::close(owner);
    return initial;
}

} // namespace

std::optional<std::string_view> SysfsDisplayServices::DeviceEvent::value(std::string_view key) const
{
    std::string_view rest = fields;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view field = rest.substr(0, end);
        if (field.size() > key.size() && field.starts_with(key) && field[key.size()] == '=')
            return field.substr(key.size() + 1);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::unique_ptr<SysfsDisplayServices::DeviceChanges> SysfsDisplayServices::kernelDeviceEvents(std::function<void()> onDrmChange)
{
    if (!kernelEventsReachUs())
        return nullptr;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0)
        return nullptr;
    sockaddr_nl address {};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1; // the kernel's own events, not udev's re-broadcast
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return deviceEventsFrom(fd, std::move(onDrmChange));
}

std::unique_ptr<SysfsDisplayServices::DeviceChanges> SysfsDisplayServices::deviceEventsFrom(int socket,
                                                                                      std::function<void()> onDrmChange)
{
    if (socket < 0)
        return nullptr;
    return std::make_unique<SocketDeviceChanges>(socket, std::move(onDrmChange));
}

SysfsDisplayServices::SysfsDisplayServices(const QString& sysfsRoot, std::unique_ptr<SessionBrightness> session,
                                           AttributeWriter writer, std::unique_ptr<DeviceChanges> changes)
    : m_root(QFile::encodeName(sysfsRoot).toStdString())
    , m_classDirectory(m_root + "/class/backlight")
    , m_session(session ? std::move(session) : std::make_unique<NoSessionBrightness>())
    , m_writer(writer ? std::move(writer) : AttributeWriter(writeAttributeFile))
    , m_changes(std::move(changes))
{
}

SysfsDisplayServices::~SysfsDisplayServices() = default;

SysfsDisplayServices::AttributeFile::AttributeFile(std::string path)
    : m_path(std::move(path))
{
}

SysfsDisplayServices::AttributeFile::~AttributeFile()
{
    close();
}

void SysfsDisplayServices::AttributeFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int SysfsDisplayServices::AttributeFile::writeHeld(std::string_view text) const
{
    // A plain file standing in for an attribute (a test's tree, umockdev) would take the writes
    // after its removal that the kernel refuses once the attribute is gone.
    struct stat status {};
    if (m_regular && (::fstat(m_fd, &status) != 0 || status.st_nlink == 0))
        return ENODEV;
    // The kernel takes (or refuses) the value at each write and ignores its offset and the size
    // of an attribute; a stand-in is written from its start and cut.
    ssize_t n = -1;
    do
        n = ::pwrite(m_fd, text.data(), text.size(), 0);
    while (n < 0 && errno == EINTR);
    const int error = n < 0 ? errno : (static_cast<std::size_t>(n) == text.size() ? 0 : EIO);
    // Only a longer one is cut, instead of opening with O_TRUNC or cutting at every write: that
    // spares a file system freeing the block or updating the inode at every write.
    if (error == 0 && m_regular && status.st_size > static_cast<off_t>(text.size())) {
        // A cut that fails only leaves the stand-in longer; the kernel's attributes never need it.
        [[maybe_unused]] const int cut = ::ftruncate(m_fd, static_cast<off_t>(text.size()));
    }
    return error;
}

int SysfsDisplayServices::AttributeFile::write(std::string_view text)
{
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) {
        if (writeHeld(text) == 0)
            return 0;
        // Gone (ENODEV), or refusing: the path is opened again and says which.
        close();
    }
    do
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CLOEXEC);
    while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0)
        return errno;
    struct stat status {};
    m_regular = ::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode);
    const int error = writeHeld(text);
    if (error != 0)
        close();
    return error;
}

int SysfsDisplayServices::writeAttributeFile(AttributeFile& file, std::string_view text)
{
    return file.write(text);
}

SysfsDisplayServices::Device* SysfsDisplayServices::find(DisplayId display)
{
    if (display == 0 || display > m_devices.size())
        return nullptr;
    Device& device = m_devices[display - 1];
    // Seen, but never with a usable range: never listed, so not a display.
    return device.maxBrightness == 0 ? nullptr : &device;
}

SysfsDisplayServices::Device& SysfsDisplayServices::deviceNamed(const std::string& name)
{
    for (Device& device : m_devices)
        if (device.name == name)
            return device;
    const std::string directory = m_classDirectory + '/' + name;
    Device& device = m_devices.emplace_back();
    device.name = name;
    device.brightnessPath = directory + "/brightness";
    device.blPowerPath = directory + "/bl_power";
    // The kernel resolves ".." after following the class link, so this is the parent device: for
    // a raw backlight, the DRM connector that carries "enabled".
    device.connectorEnabledPath = directory + "/../enabled";
    return device;
}

bool SysfsDisplayServices::refreshListing()
{
    // Asked at every call, so that events seen before the first listing do not count after it.
    const bool mayHaveChanged = !m_changes || m_changes->mayHaveChanged();
    if (!m_listed || mayHaveChanged) {
        std::vector<DisplayId> listed;
        m_answering.reset();
        if (!scan(listed)) {
            m_listed.reset();
            return false;
        }
        m_listed = std::move(listed);
    }
    return true;
}

bool SysfsDisplayServices::activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count)
{
    std::lock_guard listLock(m_listMutex);
    if (!refreshListing())
        return false;
    const std::uint32_t n = std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(m_listed->size()));
    std::copy_n(m_listed->begin(), n, ids);
    *count = n;
    return true;
}

bool SysfsDisplayServices::answeringDisplays(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count)
{
    std::lock_guard listLock(m_listMutex);
    if (!refreshListing())
        return false;
    // Without device events nothing tells when a kept answer goes stale.
    if (!m_changes || !m_answering || m_answeringAt != m_answersChanged.load()) {
        std::vector<DisplayId> answering;
        for (const DisplayId id : *m_listed) {
            if (answering.size() == capacity)
                break;
            float scratch = 0.0f;
            if (hasCurrentMode(id) && readBrightness(id, &scratch))
                answering.push_back(id);
        }
        m_answering = std::move(answering);
        // After the checks, which note their own first answers.
        m_answeringAt = m_answersChanged.load();
    }
    const std::uint32_t n = std::min<std::uint32_t>(capacity, static_cast<std::uint32_t>(m_answering->size()));
    std::copy_n(m_answering->begin(), n, ids);
    *count = n;
    return true;
}

void SysfsDisplayServices::noteAnswer(Device& device, bool answered)
{
    if (device.answered != answered)
        ++m_answersChanged;
    device.answered = answered;
}

bool SysfsDisplayServices::announceChanges(const std::function<void()>& announced)
{
    return addDeviceEventListener([announced](const DeviceEvent& event) {
        if (announcesBrightness(event))
            announced();
    });
}

bool SysfsDisplayServices::addDeviceEventListener(DeviceEventListener listener)
{
    if (!m_changes)
        return false;
    m_changes->addListener(std::move(listener));
    return true;
}

bool SysfsDisplayServices::scan(std::vector<DisplayId>& listed)
{
    std::vector<Entry> entries;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(m_classDirectory.c_str()), ::closedir);
        if (!directory) {
            // No backlight class at all (a desktop with external monitors only): no display, no failure.
            return errno == ENOENT;
        }
        while (const dirent* d = ::readdir(directory.get())) {
            if (d->d_name[0] != '.')
                entries.push_back({d->d_name, linkTargetOf(m_classDirectory + '/' + d->d_name)});
        }
    }

    const std::string devicesTree = m_root + "/devices/";
    const std::string platformBus = devicesTree + "platform/";
    std::lock_guard lock(m_mutex);
    // A device may have gone, or gone and come back under its name with a new file: the files
    // held open are opened again at their next write (a write under way keeps its own).
    for (Device& device : m_devices)
        device.brightnessFile.reset();
    std::vector<std::size_t> candidates; // indexes into m_devices
    for (const Entry& entry : entries) {
        Device& device = deviceNamed(entry.name);
        const std::string classEntry = m_classDirectory + '/' + entry.name;
        if (device.linkTarget != entry.linkTarget) {
            // New, or another device under the same name: what was known of the old one is void.
            device.devicePath = devicePathOf(classEntry, entry.linkTarget);
            // The kernel links every class entry into its devices tree; a link that leads
            // anywhere else is none of its devices, and writing through it would write elsewhere.
            device.outsideDevices = !entry.linkTarget.empty() && !device.devicePath.starts_with(devicesTree);
            const auto type = device.outsideDevices ? std::nullopt : readText(classEntry + "/type");
            device.type = typeOf(type ? *type : std::string());
            device.displayController = device.type == Type::Raw && !device.outsideDevices
                ? displayControllerOf(device.devicePath)
                : std::string();
            device.onPlatformBus = device.devicePath.starts_with(platformBus);
            device.linkTarget = entry.linkTarget;
            device.maxBrightness = 0;
            device.written = {};
            device.pending = {};
            device.lastRead = {};
        }
        if (device.outsideDevices)
            continue;
        // Fixed when the driver registers the device; only a missing or unusable one is read again.
        if (device.maxBrightness == 0)
            device.maxBrightness = readUnsigned(classEntry + "/max_brightness").value_or(0);
        if (device.maxBrightness == 0)
            continue;
        candidates.push_back(static_cast<std::size_t>(&device - m_devices.data()));
    }
    std::sort(candidates.begin(), candidates.end(), [this](std::size_t a, std::size_t b) {
        const Device& x = m_devices[a];
        const Device& y = m_devices[b];
        return x.type != y.type ? x.type < y.type : x.name < y.name;
    });

    // A raw register on a display controller is the panel that a firmware interface on the same
    // PCI device, or a vendor driver on the platform bus, already drives with its own scale.
    const auto drivenOtherwise = [&](const Device& raw) {
        if (raw.type != Type::Raw || raw.displayController.empty())
            return false;
        return std::any_of(candidates.begin(), candidates.end(), [&](std::size_t c) {
            const Device& other = m_devices[c];
            return other.type != Type::Raw
                && (other.onPlatformBus || other.devicePath.starts_with(raw.displayController + '/'));
        });
    };
    for (const std::size_t c : candidates) {
        if (!drivenOtherwise(m_devices[c]))
            listed.push_back(static_cast<DisplayId>(c) + 1);
    }
    return true;
}

bool SysfsDisplayServices::hasCurrentMode(DisplayId display)
{
    std::lock_guard lock(m_mutex);
    Device* device = find(display);
    if (!device)
        return false;
    // Missing attributes mean on: most drivers have no bl_power, and only DRM connectors have
    // "enabled".
    bool on = true;
    if (device->type == Type::Raw) {
        if (const auto enabled = readText(device->connectorEnabledPath); enabled && *enabled != "enabled")
            on = false;
    }
    if (on) {
        if (const auto power = readText(device->blPowerPath); power && parseUnsigned(*power) != 0u)
            on = false;
    }
    if (!on)
        noteAnswer(*device, false);
    return on;
}

bool SysfsDisplayServices::readBrightness(DisplayId display, float* value)
{
    // The files are read under the lock so that a write completing in between cannot pair the old
    // raw step with the new record (or the reverse) and pass for an outside change.
    std::lock_guard lock(m_mutex);
    Device* device = find(display);
    if (!device)
        return false;
    const auto raw = readUnsigned(device->brightnessPath);
    ++device->serial;
    noteAnswer(*device, raw.has_value());
    if (!raw) {
        device->lastRead = {};
        return false;
    }
    device->lastRead = {device->serial, *raw, std::this_thread::get_id(), std::chrono::steady_clock::now()};
    if (device->pending.ticket != 0 && device->pending.raw == *raw)
        *value = device->pending.value;
    else if (device->written.ticket != 0 && device->written.raw == *raw)
        *value = device->written.value;
    else
        *value = static_cast<float>(static_cast<double>(*raw) / static_cast<double>(device->maxBrightness));
    return true;
}

bool SysfsDisplayServices::writeBrightness(DisplayId display, float value)
{
    if (std::isnan(value))
        return false;

    Written attempt;
    std::shared_ptr<AttributeFile> file;
    QString name;
    {
        std::lock_guard lock(m_mutex);
        Device* device = find(display);
        if (!device)
            return false;
        attempt = {m_nextTicket++, rawFor(value, device->maxBrightness), value};
        // While another write is under way the device's content is about to change, so no write
        // is left out then.
        const bool idle = device->pending.ticket == 0;
        // Our last write's step: what the device most likely still holds.
        const bool ours = device->written.ticket != 0 && device->written.raw == attempt.raw;
        const LastRead read = device->lastRead;
        // A read just before on this thread, with nothing done to the device since, tells what it
        // holds: to the caller, its read and this write are one step.
        const bool readJustBefore = idle && read.serial == device->serial
            && read.thread == std::this_thread::get_id()
            && std::chrono::steady_clock::now() - read.at <= std::chrono::milliseconds(50);
        ++device->serial;
        if (readJustBefore || (idle && ours)) {
            // Without such a read, our own step is looked for by reading the device now.
            const std::optional<std::uint32_t> holds =
                readJustBefore ? std::optional<std::uint32_t>(read.raw) : readUnsigned(device->brightnessPath);
            if (holds == attempt.raw) {
                device->written = attempt;
                return true;
            }
        }
        device->pending = attempt;
        if (!device->brightnessFile)
            device->brightnessFile = std::make_shared<AttributeFile>(device->brightnessPath);
        file = device->brightnessFile;
        // Without device events nothing tells when the file's device goes away.
        if (!m_changes)
            device->brightnessFile.reset();
        name = QString::fromStdString(device->name);
    }

    // The write itself runs without the lock: the session-manager path may take up to its timeout,
    // and the watcher's reads must not wait for it.
    std::array<char, 16> text {};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), attempt.raw).ptr;
    const int error = m_writer(*file, std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
    bool written = error == 0;
    if (error == EACCES || error == EPERM)
        written = m_session->setBrightness(QStringLiteral("backlight"), name, attempt.raw);

    std::lock_guard lock(m_mutex);
    // Found again: a listing meanwhile may have moved the entries (never removed them).
    if (Device* device = find(display)) {
        if (written)
            device->written = attempt;
        else
            ++m_answersChanged; // gone or refused: the next write looks at every display again
        if (device->pending.ticket == attempt.ticket)
            device->pending = {};
    }
    return written;
}
