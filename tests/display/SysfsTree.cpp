/*
 * Builds a temporary directory laid out like sysfs, so that display code can be tested without
 * real hardware. The constructor fixes the root that every other path is joined to; device files
 * go under devices/, and addBacklight links each backlight from class/backlight. Reading, changing
 * and removing a backlight go through that link, so addBacklight must come first. The directory is
 * deleted with the object.
 */
#include "SysfsTree.h"

#include <QDir>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

SysfsTree::SysfsTree(const QString& base)
    : m_dir((base.isEmpty() ? QDir::tempPath() : base) + QStringLiteral("/solvane-sysfs-XXXXXX"))
{
    if (!m_dir.isValid())
        throw std::runtime_error("cannot make a temporary sysfs tree: " + m_dir.errorString().toStdString());
    m_root = QFile::encodeName(m_dir.path()).toStdString();
    fs::create_directories(m_root + "/class/backlight");
    fs::create_directories(m_root + "/devices");
}

std::string SysfsTree::root() const
{
    return m_root;
}

void SysfsTree::addPciDevice(const std::string& path, const std::string& pciClass)
{
    writeFile("devices/" + path + "/class", pciClass);
}

void SysfsTree::addLaptopPanel()
{
    const std::string connector = "pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1";
    addBacklight(connector, "intel_backlight",
                 {{"max_brightness", "96000\n"}, {"brightness", "48000\n"}, {"type", "raw\n"},
                  {"bl_power", "0\n"}, {"actual_brightness", "48000\n"}});
    writeFile("devices/" + connector + "/enabled", "enabled\n");
}

void SysfsTree::addBacklight(const std::string& parent, const std::string& name, const Attributes& attributes)
{
    const std::string relative = "devices/" + parent + "/" + name;
    // Made here as well as in writeFile, so that a device with no attributes still has a directory
    // to link to.
    fs::create_directories(m_root + "/" + relative);
    for (const auto& [attribute, value] : attributes)
        writeFile(relative + "/" + attribute, value);
    // The target is resolved from the link's own directory, so two steps up from class/backlight
    // reach the root. Adding a name twice throws here.
    fs::create_directory_symlink("../../" + relative, m_root + "/class/backlight/" + name);
}

void SysfsTree::writeFile(const std::string& relativePath, const std::string& content)
{
    const fs::path path = m_root + "/" + relativePath;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

void SysfsTree::setAttribute(const std::string& name, const std::string& attribute, const std::string& value)
{
    std::ofstream out(m_root + "/class/backlight/" + name + "/" + attribute, std::ios::binary | std::ios::trunc);
    out << value;
    if (!out)
        throw std::runtime_error("cannot write attribute " + attribute + " of " + name);
}

std::string SysfsTree::attribute(const std::string& name, const std::string& attribute) const
{
    std::ifstream in(m_root + "/class/backlight/" + name + "/" + attribute, std::ios::binary);
    // Tells a file that cannot be opened from an empty one, which gives an empty string.
    if (!in)
        return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void SysfsTree::removeBacklight(const std::string& name)
{
    const fs::path link = m_root + "/class/backlight/" + name;
    // Resolved while the link still exists: once it is gone, nothing here leads to the device
    // directory. An unknown name throws.
    const fs::path device = fs::canonical(link);
    fs::remove(link);
    fs::remove_all(device);
}
