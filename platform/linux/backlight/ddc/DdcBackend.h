#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a monitor is known by across reconnects: its EDID's manufacturer, product code and serial.
// The I2C bus number changes when a monitor is plugged in elsewhere and is never part of it; the
// connector stands in only where the EDID has no serial at all.
struct DdcIdentity {
    std::string manufacturer; // three letters, "DEL"
    std::uint16_t productCode = 0;
    std::string serial;    // the EDID's serial text, else its binary serial number in decimal
    std::string connector; // only where the EDID has no serial; else empty

    bool operator==(const DdcIdentity&) const = default;
};

// The monitors that answer DDC/CI and their brightness (VCP feature 0x10), as a library or a test
// serves them. Every method is called on one thread, the worker's, never two at once, and may
// block for as long as the monitor takes (a transaction is 40–50 ms of the library's sleeps).
class DdcBackend {
public:
    struct Monitor {
        DdcIdentity identity;
        std::string model;     // the EDID's monitor name, for people
        std::string connector; // the DRM connector ("card0-DP-1"), empty where not known
        std::uint16_t current = 0;
        std::uint16_t maximum = 0; // never 0: a monitor that reports 0 is left out
        std::vector<std::uint8_t> edid; // the EDID's first block as the monitor sends it; empty where not known
    };
    struct Detection {
        // The usable monitors; an index into this list names a monitor to read() and write()
        // until the next detect().
        std::vector<Monitor> monitors;
        // One line per monitor that answered but was left out, with the reason ("reports a
        // maximum brightness of 0", "answers with null messages", ...).
        std::vector<std::string> leftOut;
        // Why no monitor can be reached at all (no /dev/i2c-* node, none that may be opened),
        // empty where that is not the case.
        std::string noAccess;
    };

    virtual ~DdcBackend() = default;

    // Finds the monitors anew; the indexes of an earlier detection are void afterwards.
    virtual Detection detect() = 0;

    // Reads VCP 0x10 of monitor `index`: the current value and the maximum the monitor reports.
    // False, with a reason in `*error`, when the monitor does not answer or answers nonsense.
    virtual bool read(std::size_t index, std::uint16_t* current, std::uint16_t* maximum, std::string* error) = 0;

    // Sets VCP 0x10 of monitor `index` to `value` (0 up to its maximum). False, with a reason in
    // `*error`, when the write did not go through.
    virtual bool write(std::size_t index, std::uint16_t value, std::string* error) = 0;
};
