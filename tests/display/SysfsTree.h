#pragma once

#include <QTemporaryDir>

#include <string>
#include <utility>
#include <vector>

// A sysfs tree in a temporary directory, laid out as the kernel lays it out: each backlight
// device lives somewhere under devices/ and is linked, relatively, from class/backlight/<name>.
class SysfsTree {
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    // The directory is made under `base` (for timings: a disk, not a tmpfs).
    explicit SysfsTree(const QString& base = QString());

    // An empty string when the tree could not be made.
    std::string root() const;

    // Makes the PCI device devices/<path> (e.g. "pci0000:00/0000:00:02.0") with its "class"
    // attribute, as the kernel shows it ("0x030000\n" for a VGA-compatible display controller).
    void addPciDevice(const std::string& path, const std::string& pciClass);
    // Makes devices/<parent>/<name> holding `attributes`, and class/backlight/<name> linking to it.
    void addBacklight(const std::string& parent, const std::string& name, const Attributes& attributes);
    // A laptop panel as i915 presents it: intel_backlight, raw, 96000 steps at 48000, under the
    // enabled eDP connector card0-eDP-1 of the card at pci0000:00/0000:00:02.0.
    void addLaptopPanel();
    // Writes a file anywhere in the tree (e.g. a connector's "enabled"), making its directories.
    void writeFile(const std::string& relativePath, const std::string& content);
    // The attributes of a listed backlight, as an outside tool would write and read them.
    void setAttribute(const std::string& name, const std::string& attribute, const std::string& value);
    std::string attribute(const std::string& name, const std::string& attribute) const;
    // Removes the class link and the device directory, as when a device is unplugged.
    void removeBacklight(const std::string& name);

private:
    QTemporaryDir m_dir;
    std::string m_root;
};
