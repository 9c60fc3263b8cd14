#include "DdcDisplayServices.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using TimePoint = DdcDisplayServices::TimePoint;

// The first write after a change waits this long, so that the first steps of a drag fold into one.
constexpr auto firstWriteDelay = 50ms;
// Monitors that keep every value in EEPROM wear out under a drag's stream of writes.
constexpr auto writeInterval = 500ms;
// After the last retry fails, the monitor is left out.
constexpr int retries = 3;
constexpr auto stopWait = 500ms;

// Linux allows 15 characters and the terminating zero.
constexpr char workerThreadName[] = "ddc-monitors";
static_assert(sizeof workerThreadName <= 16);

std::string describe(const DdcBackend::Monitor& monitor)
{
    std::string text = monitor.model.empty() ? monitor.identity.manufacturer : monitor.model;
    if (!monitor.connector.empty())
        text += " on " + monitor.connector;
    return text;
}

} // namespace

struct DdcDisplayServices::Engine {
    struct Monitor {
        DisplayId id = 0;
        DdcBackend::Monitor seen; // as the last detection that found it described it
        std::size_t index = 0;    // in that detection
        bool listed = false;
        float reported = 0.0f;           // what readBrightness answers
        std::optional<float> kept;       // the value last wanted for it in this run
        bool pending = false;            // kept is not yet known to be on the monitor
        TimePoint due {};                // when the pending value may go out
        std::optional<TimePoint> lastOperation;
        int failures = 0;
        // The chosen range of VCP values for panel brightness 0.0 to 1.0; the maximum where none.
        std::uint16_t lowest = 0;
        std::optional<std::uint16_t> highest;
    };

    std::unique_ptr<DdcBackend> backend;
    Now now;
    Say say;

    mutable std::mutex mutex; // guards everything below
    std::condition_variable wake;
    std::condition_variable finished;
    bool stop = false;
    bool workerDone = false;
    bool detectionWanted = true;
    std::vector<Monitor> monitors; // every monitor seen; the index + firstId is its id
    std::vector<DisplayId> order;  // the listed ones, in detection order
    std::set<std::string> said;

    // Held while `changed` runs, so that replacing it waits for a call under way.
    std::mutex changedMutex;
    std::function<void()> changed;

    void announceChange()
    {
        std::lock_guard lock(changedMutex);
        if (changed)
            changed();
    }

    Monitor* find(DisplayId id)
    {
        if (id < firstId || id - firstId >= monitors.size())
            return nullptr;
        return &monitors[id - firstId];
    }

    void sayOnce(const std::string& line)
    {
        if (!said.insert(line).second)
            return;
        if (say)
            say(line);
        else
            std::fprintf(stderr, "Solvane: %s\n", line.c_str());
    }

    // True when the monitor was not waiting before: the worker has a new time to wake at.
    bool schedule(Monitor& monitor, TimePoint at)
    {
        if (monitor.pending)
            return false; // the earlier time stands; the newest value goes out then
        monitor.pending = true;
        TimePoint due = at + firstWriteDelay;
        if (monitor.lastOperation)
            due = std::max(due, *monitor.lastOperation + writeInterval);
        monitor.due = due;
        return true;
    }

    TimePoint nextDueLocked() const
    {
        if (detectionWanted)
            return TimePoint::min();
        TimePoint next = TimePoint::max();
        for (const Monitor& monitor : monitors)
            if (monitor.listed && monitor.pending)
                next = std::min(next, monitor.due);
        return next;
    }

    void detect()
    {
        DdcBackend::Detection detection = backend->detect();
        const TimePoint at = now();
        std::lock_guard lock(mutex);
        for (const std::string& line : detection.leftOut)
            sayOnce(line);
        if (!detection.noAccess.empty())
            sayOnce(detection.noAccess);
        for (Monitor& monitor : monitors)
            monitor.listed = false;
        order.clear();
        for (std::size_t i = 0; i < detection.monitors.size(); ++i) {
            const DdcBackend::Monitor& seen = detection.monitors[i];
            auto known = std::find_if(monitors.begin(), monitors.end(),
                                      [&](const Monitor& m) { return m.seen.identity == seen.identity; });
            // Two monitors of one EDID on one detection (a splitter): the second is its own.
            if (known != monitors.end() && known->listed)
                known = monitors.end();
            if (known == monitors.end()) {
                known = monitors.emplace(monitors.end());
                known->id = firstId + static_cast<DisplayId>(monitors.size() - 1);
            }
            Monitor& monitor = *known;
            monitor.seen = seen;
            monitor.index = i;
            monitor.listed = true;
            monitor.failures = 0;
            monitor.pending = false;
            if (monitor.kept) {
                // Known from earlier in this run: it gets back what was last wanted for it.
                monitor.reported = *monitor.kept;
                schedule(monitor, at);
            } else {
                monitor.reported = static_cast<float>(static_cast<double>(seen.current) / seen.maximum);
            }
            order.push_back(monitor.id);
        }
    }

    // One read, and a write where it changes something, for a monitor whose time has come.
    void apply(DisplayId id)
    {
        std::size_t index = 0;
        float value = 0.0f;
        std::uint16_t lowest = 0;
        std::optional<std::uint16_t> highest;
        std::string name;
        {
            std::lock_guard lock(mutex);
            Monitor* monitor = find(id);
            if (!monitor || !monitor->listed || !monitor->pending || !monitor->kept)
                return;
            index = monitor->index;
            value = *monitor->kept;
            lowest = monitor->lowest;
            highest = monitor->highest;
            name = describe(monitor->seen);
            monitor->lastOperation = now();
        }
        std::string error;
        std::uint16_t current = 0;
        std::uint16_t maximum = 0;
        bool ok = backend->read(index, &current, &maximum, &error);
        if (ok && maximum == 0) {
            ok = false;
            error = "reports a maximum brightness of 0";
        }
        if (ok) {
            const std::uint16_t top = std::min(highest.value_or(maximum), maximum);
            const std::uint16_t target = vcpValueFor(value, std::min(lowest, top), top);
            if (target != current) {
                // The interval runs from the write itself, the read before it aside.
                {
                    std::lock_guard lock(mutex);
                    if (Monitor* monitor = find(id))
                        monitor->lastOperation = now();
                }
                ok = backend->write(index, target, &error);
            }
        }
        const TimePoint at = now();
        std::unique_lock lock(mutex);
        Monitor* monitor = find(id);
        if (!monitor || !monitor->listed)
            return;
        if (ok) {
            monitor->failures = 0;
            // A newer value came in meanwhile: it goes out once the interval allows.
            monitor->pending = false;
            if (monitor->kept != value)
                schedule(*monitor, at);
            return;
        }
        ++monitor->failures;
        if (monitor->failures > retries) {
            monitor->listed = false;
            monitor->pending = false;
            std::erase(order, id);
            sayOnce("the monitor " + name + " does not answer over DDC/CI (" + error
                    + "); its brightness is left alone until it is plugged in again");
            lock.unlock();
            announceChange();
            return;
        }
        // 1, 2, then 3 s after the failure; the newest value goes out then.
        monitor->due = at + std::chrono::seconds(monitor->failures);
    }

    TimePoint runDue()
    {
        bool detectNow = false;
        {
            std::lock_guard lock(mutex);
            detectNow = detectionWanted;
            detectionWanted = false;
        }
        if (detectNow) {
            detect();
            announceChange();
        }
        std::vector<DisplayId> due;
        {
            std::lock_guard lock(mutex);
            const TimePoint at = now();
            for (const Monitor& monitor : monitors)
                if (monitor.listed && monitor.pending && monitor.due <= at)
                    due.push_back(monitor.id);
        }
        for (const DisplayId id : due)
            apply(id);
        std::lock_guard lock(mutex);
        return nextDueLocked();
    }

    void work()
    {
        std::unique_lock lock(mutex);
        while (!stop) {
            const TimePoint next = nextDueLocked();
            if (next > now()) {
                // The policy's times come from the steady clock in the program, so waiting on it
                // is waiting for them.
                if (next == TimePoint::max())
                    wake.wait(lock);
                else
                    wake.wait_until(lock, next);
                continue;
            }
            lock.unlock();
            runDue();
            lock.lock();
        }
        workerDone = true;
        finished.notify_all();
    }
};

DdcDisplayServices::DdcDisplayServices(std::unique_ptr<DdcBackend> backend, Threading threading, Now now, Say say)
    : m_engine(std::make_shared<Engine>())
{
    m_engine->backend = std::move(backend);
    m_engine->now = now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); });
    m_engine->say = std::move(say);
    if (threading == Threading::Manual) {
        m_engine->workerDone = true;
        return;
    }
    // The thread holds the engine: it may outlive this object by the rest of a backend call.
    std::thread([engine = m_engine] {
        (void)pthread_setname_np(pthread_self(), workerThreadName);
        engine->work();
    }).detach();
}

DdcDisplayServices::~DdcDisplayServices()
{
    std::unique_lock lock(m_engine->mutex);
    m_engine->stop = true;
    m_engine->wake.notify_all();
    (void)m_engine->finished.wait_for(lock, stopWait, [this] { return m_engine->workerDone; });
}

void DdcDisplayServices::redetect()
{
    std::lock_guard lock(m_engine->mutex);
    m_engine->detectionWanted = true;
    m_engine->wake.notify_all();
}

DdcDisplayServices::TimePoint DdcDisplayServices::runDue()
{
    return m_engine->runDue();
}

std::vector<DdcDisplayServices::MonitorState> DdcDisplayServices::monitors() const
{
    std::lock_guard lock(m_engine->mutex);
    std::vector<MonitorState> states;
    for (const Engine::Monitor& monitor : m_engine->monitors)
        states.push_back({monitor.id, monitor.seen.identity, monitor.seen.model, monitor.seen.connector, monitor.listed});
    return states;
}

std::uint16_t DdcDisplayServices::vcpValueFor(float value, std::uint16_t lowest, std::uint16_t highest)
{
    if (!(value > 0.0f))
        return lowest;
    if (value >= 1.0f)
        return highest;
    // Double precision: the product of a float and a 16-bit span is exact there.
    const double scaled = std::round(static_cast<double>(value) * (highest - lowest));
    return static_cast<std::uint16_t>(lowest + std::min<double>(scaled, highest - lowest));
}

std::string DdcDisplayServices::identityText(const DdcIdentity& identity)
{
    char product[8];
    (void)std::snprintf(product, sizeof product, "%04X", identity.productCode);
    std::string text = identity.manufacturer + "-" + product + "-";
    text += identity.serial.empty() ? "c" + identity.connector : "s" + identity.serial;
    return text;
}

std::uint16_t DdcDisplayServices::vcpValueFor(float value, std::uint16_t maximum)
{
    if (!(value > 0.0f))
        return 0;
    if (value >= 1.0f)
        return maximum;
    // Double precision: the product of a float and a 16-bit maximum is exact there.
    const double scaled = std::round(static_cast<double>(value) * maximum);
    return static_cast<std::uint16_t>(std::min<double>(scaled, maximum));
}

bool DdcDisplayServices::activeDisplayList(std::uint32_t capacity, DisplayId* ids, std::uint32_t* count)
{
    std::lock_guard lock(m_engine->mutex);
    const auto n = std::min<std::size_t>(capacity, m_engine->order.size());
    std::copy_n(m_engine->order.begin(), n, ids);
    *count = static_cast<std::uint32_t>(n);
    return true;
}

bool DdcDisplayServices::hasCurrentMode(DisplayId display)
{
    std::lock_guard lock(m_engine->mutex);
    const Engine::Monitor* monitor = m_engine->find(display);
    return monitor && monitor->listed;
}

bool DdcDisplayServices::readBrightness(DisplayId display, float* value)
{
    std::lock_guard lock(m_engine->mutex);
    const Engine::Monitor* monitor = m_engine->find(display);
    if (!monitor || !monitor->listed)
        return false;
    *value = monitor->reported;
    return true;
}

bool DdcDisplayServices::writeBrightness(DisplayId display, float value)
{
    if (std::isnan(value))
        return false;
    std::lock_guard lock(m_engine->mutex);
    Engine::Monitor* monitor = m_engine->find(display);
    if (!monitor || !monitor->listed)
        return false;
    monitor->kept = value;
    monitor->reported = value;
    // A monitor already waiting takes the newest value at its time: the worker need not wake,
    // which spares a drag's every step a system call.
    if (m_engine->schedule(*monitor, m_engine->now()))
        m_engine->wake.notify_all();
    return true;
}

bool DdcDisplayServices::describeDisplay(DisplayId display, Description* description)
{
    std::lock_guard lock(m_engine->mutex);
    const Engine::Monitor* monitor = m_engine->find(display);
    if (!monitor || !monitor->listed)
        return false;
    description->model = monitor->seen.model;
    description->connector = monitor->seen.connector;
    description->edid = monitor->seen.edid;
    description->identity = identityText(monitor->seen.identity);
    description->maximum = monitor->seen.maximum;
    return true;
}

bool DdcDisplayServices::setBrightnessRange(DisplayId display, std::uint16_t lowest, std::uint16_t highest)
{
    std::lock_guard lock(m_engine->mutex);
    Engine::Monitor* monitor = m_engine->find(display);
    if (!monitor || !monitor->listed)
        return false;
    if (monitor->lowest == lowest && monitor->highest == highest)
        return true;
    monitor->lowest = lowest;
    monitor->highest = highest;
    if (monitor->kept && m_engine->schedule(*monitor, m_engine->now()))
        m_engine->wake.notify_all();
    return true;
}

void DdcDisplayServices::setDisplaysChanged(const std::function<void()>& changed)
{
    std::lock_guard lock(m_engine->changedMutex);
    m_engine->changed = changed;
}
