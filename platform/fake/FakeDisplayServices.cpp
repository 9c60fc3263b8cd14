/*
 * Plays a set of displays from memory, so that code reading and writing brightness can run without
 * hardware. Setters shape what the display calls answer, while writes and list requests are
 * recorded for later inspection. One mutex guards that state across threads, and a second one
 * guards the callback for a changed display list. Callbacks run with the state mutex released, so
 * they may query the displays again.
 */
#include "FakeDisplayServices.h"

#include <algorithm>

void FakeDisplayServices::setListFails(bool fails)
{
    std::lock_guard lock(m_mutex);
    m_listFails = fails;
}

void FakeDisplayServices::setDisplays(std::vector<Display> displays)
{
    {
        std::lock_guard lock(m_mutex);
        m_displays = std::move(displays);
    }
    // Held during the call, so a setDisplaysChanged from another thread waits until a running
    // callback has finished. The state lock is already released, and the callback sees the new
    // list.
    std::lock_guard lock(m_changedMutex);
    if (m_changed)
        m_changed();
}

void FakeDisplayServices::setDescription(DisplayId id, Description description)
{
    std::lock_guard lock(m_mutex);
    m_descriptions[id] = std::move(description);
}

std::optional<FakeDisplayServices::Range> FakeDisplayServices::range(DisplayId id) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_ranges.find(id);
    return it == m_ranges.end() ? std::nullopt : std::optional(it->second);
}

bool FakeDisplayServices::describeDisplay(DisplayId id, Description* description)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_descriptions.find(id);
    // A description may be set before its display is listed; it is given out only while the
    // display is in the list.
    if (!find(id) || it == m_descriptions.end())
        return false;
    *description = it->second;
    return true;
}

bool FakeDisplayServices::setBrightnessRange(DisplayId id, std::uint16_t lowest, std::uint16_t highest)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_descriptions.find(id);
    // A display whose described maximum is 0 has no scale to limit, so the range is refused and
    // none is stored. An accepted range is kept as given.
    if (!find(id) || it == m_descriptions.end() || it->second.maximum == 0)
        return false;
    m_ranges[id] = Range(lowest, highest);
    return true;
}

void FakeDisplayServices::setDisplaysChanged(const std::function<void()>& changed)
{
    std::lock_guard lock(m_changedMutex);
    m_changed = changed;
}

void FakeDisplayServices::setPanel(DisplayId id, float brightness)
{
    update(id, [brightness](Display& d) { d.brightness = brightness; });
}

void FakeDisplayServices::setAnnounces(bool announces)
{
    std::lock_guard lock(m_mutex);
    m_announces = announces;
}

void FakeDisplayServices::announce()
{
    std::function<void()> announced;
    {
        std::lock_guard lock(m_mutex);
        // Copied under the lock and called after it, so the callback can read brightness without
        // blocking on m_mutex.
        announced = m_announced;
    }
    if (announced)
        announced();
}

bool FakeDisplayServices::announceChanges(const std::function<void()>& announced)
{
    std::lock_guard lock(m_mutex);
    // A refusal leaves a callback registered earlier in place.
    if (m_announces)
        m_announced = announced;
    return m_announces;
}

std::optional<FakeDisplayServices::Display> FakeDisplayServices::display(DisplayId id) const
{
    std::lock_guard lock(m_mutex);
    for (const Display& d : m_displays)
        if (d.id == id)
            return d;
    return std::nullopt;
}

std::vector<FakeDisplayServices::Display> FakeDisplayServices::displayList() const
{
    std::lock_guard lock(m_mutex);
    return m_displays;
}

std::vector<FakeDisplayServices::Write> FakeDisplayServices::writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void FakeDisplayServices::clearWrites()
{
    std::lock_guard lock(m_mutex);
    m_writes.clear();
}

int FakeDisplayServices::listCalls() const
{
    std::lock_guard lock(m_mutex);
    return m_listCalls;
}

// The caller must hold m_mutex, and may use the pointer only while holding it, because setDisplays
// replaces the list.
FakeDisplayServices::Display* FakeDisplayServices::find(DisplayId id)
{
    const auto it = std::find_if(m_displays.begin(), m_displays.end(),
                                 [id](const Display& d) { return d.id == id; });
    return it == m_displays.end() ? nullptr : &*it;
}

bool FakeDisplayServices::activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count)
{
    std::lock_guard lock(m_mutex);
    // Counted before the failure check, so failed requests show up in listCalls too.
    ++m_listCalls;
    if (m_listFails)
        return false;
    std::uint32_t n = 0;
    for (const Display& d : m_displays) {
        // The list is cut at the capacity: three displays with room for two give the first two ids
        // and a count of 2. On failure neither output is touched.
        if (n == capacity)
            break;
        ids[n++] = d.id;
    }
    *count = n;
    return true;
}

bool FakeDisplayServices::hasCurrentMode(DisplayId display)
{
    std::lock_guard lock(m_mutex);
    const Display* d = find(display);
    return d && d->hasMode;
}

void FakeDisplayServices::scriptReadings(DisplayId id, std::vector<std::optional<float>> values)
{
    std::lock_guard lock(m_mutex);
    // The script belongs to the calling thread; reads from other threads don't consume it.
    m_scripts.push_back(
        {id, std::this_thread::get_id(), std::deque<std::optional<float>>(values.begin(), values.end())});
}

bool FakeDisplayServices::readBrightness(DisplayId display, float* value)
{
    std::lock_guard lock(m_mutex);
    const Display* d = find(display);
    // An unknown or unreadable display fails before any scripted value is used up.
    if (!d || !d->readable)
        return false;
    std::optional<float> answer = d->brightness;
    for (Script& script : m_scripts) {
        // Takes one value per read from the oldest script with values left. With 0.2, nullopt and
        // 0.4 scripted, the reads give 0.2, a failure and 0.4, then the display's own brightness
        // again.
        if (script.id == display && script.thread == std::this_thread::get_id() && !script.values.empty()) {
            answer = script.values.front();
            script.values.pop_front();
            break;
        }
    }
    if (answer)
        *value = *answer;
    return answer.has_value();
}

bool FakeDisplayServices::writeBrightness(DisplayId display, float value)
{
    std::lock_guard lock(m_mutex);
    // Recorded before the checks, so writes that are refused or name an unknown display are in the
    // log as well.
    m_writes.push_back({display, value});
    Display* d = find(display);
    if (!d || !d->acceptsWrite)
        return false;
    d->brightness = value;
    return true;
}
