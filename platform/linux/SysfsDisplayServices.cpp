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

#include <dirent.h>
#include <fcntl.h>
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

// The graphics card a backlight belongs to, from where its class entry links to. sysfs links
// /class/backlight/<name> relatively into /devices, and the devices tree holds no further links on
// the way, so a lexical clean-up gives the device path without resolving every component.
// A raw backlight hangs under a DRM connector, <gpu>/drm/cardN/cardN-eDP-1/<name>; a firmware one
// under the GPU's device itself, <gpu>/backlight/<name>. Both give <gpu>. An entry that is no
// link identifies only itself.
std::string cardOf(const std::string& classEntry, const std::string& linkTarget)
{
    if (linkTarget.empty())
        return classEntry;
    const std::filesystem::path link(linkTarget);
    const std::string path =
        (link.is_absolute() ? link : std::filesystem::path(classEntry).parent_path() / link).lexically_normal().string();
    for (std::size_t at = path.find("/drm/card"); at != std::string::npos; at = path.find("/drm/card", at + 1)) {
        std::size_t end = at + 9;
        const std::size_t digitsStart = end;
        while (end < path.size() && path[end] >= '0' && path[end] <= '9')
            ++end;
        if (end > digitsStart && (end == path.size() || path[end] == '/'))
            return path.substr(0, at);
    }
    std::string parent = path.substr(0, path.rfind('/'));
    constexpr std::string_view glue = "/backlight";
    if (parent.size() > glue.size() && parent.compare(parent.size() - glue.size(), glue.size(), glue) == 0)
        parent.resize(parent.size() - glue.size());
    return parent;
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

} // namespace

SysfsDisplayServices::SysfsDisplayServices(const QString& sysfsRoot, std::unique_ptr<SessionBrightness> session,
                                           AttributeWriter writer)
    : m_classDirectory(QFile::encodeName(sysfsRoot).toStdString() + "/class/backlight")
    , m_session(session ? std::move(session) : std::make_unique<NoSessionBrightness>())
    , m_writer(writer ? std::move(writer) : AttributeWriter(writeAttributeFile))
{
}

SysfsDisplayServices::~SysfsDisplayServices() = default;

int SysfsDisplayServices::writeAttributeFile(const std::string& path, std::string_view text)
{
    int fd = -1;
    do
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    ssize_t n = -1;
    do
        n = ::write(fd, text.data(), text.size());
    while (n < 0 && errno == EINTR);
    const int writeError = n < 0 ? errno : (static_cast<std::size_t>(n) == text.size() ? 0 : EIO);
    // The kernel takes (or refuses) the value at write() and ignores the size of an attribute;
    // the cut only matters to a plain file standing in for one. Cutting after the write, and
    // only a longer file, instead of opening with O_TRUNC spares a file system freeing and
    // reallocating the block at every write.
    struct stat status {};
    if (writeError == 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)
        && status.st_size > static_cast<off_t>(text.size()))
        (void)::ftruncate(fd, static_cast<off_t>(text.size()));
    ::close(fd);
    return writeError;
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

bool SysfsDisplayServices::activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count)
{
    std::vector<Entry> entries;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(m_classDirectory.c_str()), ::closedir);
        if (!directory) {
            // No backlight class at all (a desktop with external monitors only): no display, no failure.
            if (errno == ENOENT) {
                *count = 0;
                return true;
            }
            return false;
        }
        while (const dirent* d = ::readdir(directory.get())) {
            if (d->d_name[0] != '.')
                entries.push_back({d->d_name, linkTargetOf(m_classDirectory + '/' + d->d_name)});
        }
    }

    std::lock_guard lock(m_mutex);
    std::vector<std::size_t> candidates; // indexes into m_devices
    for (const Entry& entry : entries) {
        Device& device = deviceNamed(entry.name);
        const std::string classEntry = m_classDirectory + '/' + entry.name;
        if (device.linkTarget != entry.linkTarget) {
            // New, or another device under the same name: what was known of the old one is void.
            const auto type = readText(classEntry + "/type");
            device.type = typeOf(type ? *type : std::string());
            device.card = cardOf(classEntry, entry.linkTarget);
            device.linkTarget = entry.linkTarget;
            device.maxBrightness = 0;
            device.written = {};
            device.pending = {};
        }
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

    // On a card that has both a raw interface and a firmware or platform one, these drive the same
    // panel: only the first by preference stays.
    const auto mixedCard = [&](const std::string& card) {
        bool raw = false;
        bool other = false;
        for (const std::size_t c : candidates) {
            if (m_devices[c].card == card)
                (m_devices[c].type == Type::Raw ? raw : other) = true;
        }
        return raw && other;
    };
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < candidates.size() && n < capacity; ++i) {
        const Device& device = m_devices[candidates[i]];
        const bool cardTaken = std::any_of(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i),
                                           [&](std::size_t earlier) { return m_devices[earlier].card == device.card; });
        if (cardTaken && mixedCard(device.card))
            continue;
        ids[n++] = static_cast<DisplayId>(candidates[i]) + 1;
    }
    *count = n;
    return true;
}

bool SysfsDisplayServices::hasCurrentMode(DisplayId display)
{
    std::lock_guard lock(m_mutex);
    const Device* device = find(display);
    if (!device)
        return false;
    // Missing attributes mean on: most drivers have no bl_power, and only DRM connectors have
    // "enabled".
    if (device->type == Type::Raw) {
        if (const auto enabled = readText(device->connectorEnabledPath); enabled && *enabled != "enabled")
            return false;
    }
    if (const auto power = readText(device->blPowerPath); power && parseUnsigned(*power) != 0u)
        return false;
    return true;
}

bool SysfsDisplayServices::readBrightness(DisplayId display, float* value)
{
    // The files are read under the lock so that a write completing in between cannot pair the old
    // raw step with the new record (or the reverse) and pass for an outside change.
    std::lock_guard lock(m_mutex);
    const Device* device = find(display);
    if (!device)
        return false;
    const auto raw = readUnsigned(device->brightnessPath);
    if (!raw)
        return false;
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
    std::string brightnessPath;
    QString name;
    {
        std::lock_guard lock(m_mutex);
        Device* device = find(display);
        if (!device)
            return false;
        attempt = {m_nextTicket++, rawFor(value, device->maxBrightness), value};
        device->pending = attempt;
        brightnessPath = device->brightnessPath;
        name = QString::fromStdString(device->name);
    }

    // The write itself runs without the lock: the session-manager path may take up to its timeout,
    // and the watcher's reads must not wait for it.
    std::array<char, 16> text {};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), attempt.raw).ptr;
    const int error = m_writer(brightnessPath, std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
    bool written = error == 0;
    if (error == EACCES || error == EPERM)
        written = m_session->setBrightness(QStringLiteral("backlight"), name, attempt.raw);

    std::lock_guard lock(m_mutex);
    // Found again: a listing meanwhile may have moved the entries (never removed them).
    if (Device* device = find(display)) {
        if (written)
            device->written = attempt;
        if (device->pending.ticket == attempt.ticket)
            device->pending = {};
    }
    return written;
}
