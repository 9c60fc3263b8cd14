#pragma once

#include "DdcBackend.h"
#include "DisplayServices.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// External monitors over DDC/CI as answering displays: their brightness (VCP 0x10, 0 to the
// maximum each reports) is the panel brightness 0.0 to 1.0, mapped linearly and rounded.
//
// DDC/CI is slow (40–50 ms a transaction) and some monitors keep every value in EEPROM, so no
// caller ever waits on a monitor: the calls of DisplayServices only hand over the newest wanted
// value and answer from what the worker last learnt. One worker thread makes every backend call,
// one at a time. Per monitor it writes the first time 50 ms after a change, then at most once per
// 500 ms, always the newest value and never those passed on the way; it reads before each write
// and leaves out a write that changes nothing; after a failure it tries again 1, 2 and 3 s later,
// then leaves the monitor out until the next detection, and says so once.
//
// A monitor is known by its EDID (DdcIdentity): its display id and the value last wanted for it
// survive a detection that finds it on another bus, and come back when it is plugged in again;
// it then gets that value. A monitor seen for the first time in a run is read, and its reading is
// what readBrightness answers until a value is wanted for it. Nothing polls the monitors.
class DdcDisplayServices final : public DisplayServices {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The time source of the policy; steady_clock in the program, a fake in tests.
    using Now = std::function<TimePoint()>;
    // Receives each line meant for the user (a monitor left out, one that stopped answering, why
    // no monitor can be reached), each once per run. Called on the worker thread.
    using Say = std::function<void(const std::string& line)>;

    // Display ids of monitors start here, above any the backlight services give.
    static constexpr DisplayId firstId = 0x10000;

    enum class Threading {
        Worker, // the policy runs on a thread of its own
        Manual  // nothing runs until the caller calls runDue (tests)
    };

    // Detection runs first, on the worker. `say` defaults to standard error.
    explicit DdcDisplayServices(std::unique_ptr<DdcBackend> backend, Threading threading = Threading::Worker,
                                Now now = {}, Say say = {});
    // Stops the worker. Waits at most half a second for a call into the backend to end; a worker
    // still inside one then ends on its own afterwards, touching nothing of this object.
    ~DdcDisplayServices() override;

    DdcDisplayServices(const DdcDisplayServices&) = delete;
    DdcDisplayServices& operator=(const DdcDisplayServices&) = delete;

    // Any thread: the monitors may have changed (a DRM device event); detect them again.
    void redetect();

    // Threading::Manual only: runs on the calling thread whatever is due at now() (a detection
    // asked for, the writes whose time has come). Returns when the next one falls due:
    // TimePoint::max() when nothing is waiting.
    TimePoint runDue();

    struct MonitorState {
        DisplayId id = 0;
        DdcIdentity identity;
        std::string model;
        std::string connector;
        bool listed = false; // found by the last detection and not left out since
    };
    // Every monitor seen in this run, in the order first seen. Any thread.
    std::vector<MonitorState> monitors() const;

    // The VCP value for panel brightness `value` on a monitor whose maximum is `maximum`:
    // linear, rounded to the nearest step, kept within 0..maximum. NaN gives 0.
    static std::uint16_t vcpValueFor(float value, std::uint16_t maximum);
    // The same within a chosen range: panel brightness 0.0 gives `lowest`, 1.0 gives `highest`
    // (lowest ≤ highest), linear and rounded between them. NaN gives `lowest`.
    static std::uint16_t vcpValueFor(float value, std::uint16_t lowest, std::uint16_t highest);
    // A monitor's Description identity: manufacturer, product code in hex and "s" + serial, or
    // "c" + connector where the EDID has no serial ("DEL-4123-sA1").
    static std::string identityText(const DdcIdentity& identity);

    bool activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count) override;
    bool hasCurrentMode(DisplayId display) override;
    bool readBrightness(DisplayId display, float* value) override;
    bool writeBrightness(DisplayId display, float value) override;
    bool describeDisplay(DisplayId display, Description* description) override;
    bool setBrightnessRange(DisplayId display, std::uint16_t lowest, std::uint16_t highest) override;
    // Called on the worker after each detection and after a monitor is left out.
    void setDisplaysChanged(const std::function<void()>& changed) override;

private:
    struct Engine;
    std::shared_ptr<Engine> m_engine;
};
