#pragma once

#include "DdcBackend.h"

#include <string>
#include <vector>

// The monitors as libddcutil (1.4) finds them on the I2C buses of the display adapters.
//
// libddcutil keeps global state that concurrent callers have crashed, so every call into it, from
// any object, holds one process-wide lock. A display is opened only around each read or write,
// so that ddcutil and other tools can reach it in between. detect() rescans the buses (the
// library has no hot-plug callbacks), which voids the handles of the previous detection.
class LibddcutilBackend final : public DdcBackend {
public:
    // `sysfsRoot` ("/sys") holds the DRM connectors, whose EDID or DDC link names a monitor's
    // connector; `devRoot` ("/dev") the I2C nodes, whose access is checked before the library
    // is asked.
    explicit LibddcutilBackend(std::string sysfsRoot, std::string devRoot = "/dev");
    ~LibddcutilBackend() override;

    LibddcutilBackend(const LibddcutilBackend&) = delete;
    LibddcutilBackend& operator=(const LibddcutilBackend&) = delete;

    Detection detect() override;
    bool read(std::size_t index, std::uint16_t* current, std::uint16_t* maximum, std::string* error) override;
    bool write(std::size_t index, std::uint16_t value, std::string* error) override;

private:
    std::string m_sysfsRoot;
    std::string m_devRoot;
    std::vector<void*> m_refs; // DDCA_Display_Ref of the last detection, in its order
    // (whether the library has detected is process-wide: see detect())
};
