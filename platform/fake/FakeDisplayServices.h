#pragma once

#include "DisplayServices.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// In-memory display services for tests. Each display can lack a mode, fail its read or reject
// its write; every write attempt is recorded. Thread-safe, as the real ones.
class FakeDisplayServices final : public DisplayServices {
public:
    struct Display {
        DisplayId id = 0;
        bool hasMode = true;
        bool readable = true;
        bool acceptsWrite = true;
        float brightness = 0.0f;
    };
    using Range = std::pair<std::uint16_t, std::uint16_t>; // lowest, highest
    struct Write {
        DisplayId id;
        float value;
    };

    void setListFails(bool fails);
    // Replaces the displays and announces the change, as a redetection does.
    void setDisplays(std::vector<Display> displays);
    // Changes one display's brightness as an outside tool would. Unknown ids are ignored.
    void setPanel(DisplayId id, float brightness);
    // Applies `change` to the display with that id under the lock.
    template <typename F> void update(DisplayId id, F change)
    {
        std::lock_guard lock(m_mutex);
        for (Display& d : m_displays)
            if (d.id == id)
                change(d);
    }
    // The next reads of display `id` made on the calling thread answer `values`, one each, in
    // order (none: that read fails); reads from other threads (the watcher's) are not affected.
    // Afterwards the display answers its brightness again.
    void scriptReadings(DisplayId id, std::vector<std::optional<float>> values);
    // Whether announceChanges takes its listener (before the watcher starts); off by default.
    void setAnnounces(bool announces);
    // Calls the announcement listener, as the kernel's change event would; nothing without one.
    void announce();
    std::optional<Display> display(DisplayId id) const;
    // What describeDisplay answers for display `id` while it is listed; a display without one
    // is described by none. A maximum above 0 lets its range be chosen.
    void setDescription(DisplayId id, Description description);
    // The range last chosen for display `id`, none before.
    std::optional<Range> range(DisplayId id) const;
    std::vector<Display> displayList() const;
    std::vector<Write> writes() const;
    void clearWrites();
    int listCalls() const;

    bool activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count) override;
    bool hasCurrentMode(DisplayId display) override;
    bool readBrightness(DisplayId display, float* value) override;
    bool writeBrightness(DisplayId display, float value) override;
    bool describeDisplay(DisplayId display, Description* description) override;
    bool setBrightnessRange(DisplayId display, std::uint16_t lowest, std::uint16_t highest) override;
    void setDisplaysChanged(const std::function<void()>& changed) override;
    bool announceChanges(const std::function<void()>& announced) override;

private:
    Display* find(DisplayId id);

    mutable std::mutex m_mutex;
    bool m_listFails = false;
    std::vector<Display> m_displays;
    std::vector<Write> m_writes;
    int m_listCalls = 0;
    std::map<DisplayId, Description> m_descriptions;
    std::map<DisplayId, Range> m_ranges;
    std::mutex m_changedMutex;
    std::function<void()> m_changed;
    bool m_announces = false;
    std::function<void()> m_announced;
    struct Script {
        DisplayId id;
        std::thread::id thread;
        std::deque<std::optional<float>> values;
    };
    std::vector<Script> m_scripts;
};
