#pragma once

#include "DdcBackend.h"
#include "DdcDisplayServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Monitors in memory behind the DDC seam, for tests. Each holds a brightness and a maximum, can
// fail its reads or writes, and is found by detect() only while plugged in; detect() lists the
// plugged ones in `bus` order, as the library lists buses. Every read and write is recorded with
// the time `now` gave at its start, and may move that time on by `transaction` (a fake clock's step), as a
// real transaction takes 40–50 ms. Thread-safe.
class FakeDdcBackend final : public DdcBackend {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct FakeMonitor {
        DdcIdentity identity;
        std::string model;
        std::string connector;
        int bus = 0;
        std::uint16_t value = 0;
        std::uint16_t maximum = 100;
        bool plugged = true;
        bool failing = false; // every read and write fails
    };
    struct Write {
        std::string serial;
        std::uint16_t value;
        TimePoint at;
    };

    explicit FakeDdcBackend(std::function<TimePoint()> now, std::function<void()> transaction = {})
        : m_now(std::move(now))
        , m_transaction(std::move(transaction))
    {
    }

    // Changes the monitors under the lock; `change` gets the whole list.
    template <typename F> void update(F change)
    {
        std::lock_guard lock(m_mutex);
        change(m_monitors);
    }
    void add(FakeMonitor monitor)
    {
        std::lock_guard lock(m_mutex);
        m_monitors.push_back(std::move(monitor));
    }
    FakeMonitor monitor(const std::string& serial) const
    {
        std::lock_guard lock(m_mutex);
        for (const FakeMonitor& m : m_monitors)
            if (m.identity.serial == serial)
                return m;
        return {};
    }
    std::vector<Write> writes(const std::string& serial = {}) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Write> result;
        for (const Write& w : m_writes)
            if (serial.empty() || w.serial == serial)
                result.push_back(w);
        return result;
    }
    std::vector<TimePoint> attempts(const std::string& serial) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<TimePoint> result;
        for (const auto& [s, at] : m_attempts)
            if (s == serial)
                result.push_back(at);
        return result;
    }
    int detections() const
    {
        std::lock_guard lock(m_mutex);
        return m_detections;
    }
    void setLeftOut(std::vector<std::string> lines, std::string noAccess = {})
    {
        std::lock_guard lock(m_mutex);
        m_leftOut = std::move(lines);
        m_noAccess = std::move(noAccess);
    }

    Detection detect() override
    {
        std::lock_guard lock(m_mutex);
        ++m_detections;
        m_listed.clear();
        std::vector<std::size_t> plugged;
        for (std::size_t i = 0; i < m_monitors.size(); ++i)
            if (m_monitors[i].plugged)
                plugged.push_back(i);
        std::sort(plugged.begin(), plugged.end(),
                  [this](std::size_t a, std::size_t b) { return m_monitors[a].bus < m_monitors[b].bus; });
        Detection detection;
        for (const std::size_t i : plugged) {
            const FakeMonitor& m = m_monitors[i];
            m_listed.push_back(i);
            detection.monitors.push_back({m.identity, m.model, m.connector, m.value, m.maximum, {}});
        }
        detection.leftOut = m_leftOut;
        detection.noAccess = m_noAccess;
        return detection;
    }

    bool read(std::size_t index, std::uint16_t* current, std::uint16_t* maximum, std::string* error) override
    {
        return transact(index, error, [&](FakeMonitor& m) {
            *current = m.value;
            *maximum = m.maximum;
        });
    }

    bool write(std::size_t index, std::uint16_t value, std::string* error) override
    {
        // The monitor has the value when the transaction starts; the rest is the library's wait.
        const TimePoint at = m_now();
        return transact(index, error, [&](FakeMonitor& m) {
            m.value = value;
            m_writes.push_back({m.identity.serial, value, at});
        });
    }

private:
    // One transaction on the monitor of the last detection's `index`: `action` runs under the lock
    // where the monitor answers.
    template <typename F> bool transact(std::size_t index, std::string* error, F action)
    {
        if (m_transaction)
            m_transaction();
        std::lock_guard lock(m_mutex);
        FakeMonitor* m = find(index, error);
        if (!m)
            return false;
        action(*m);
        return true;
    }

    FakeMonitor* find(std::size_t index, std::string* error)
    {
        if (index >= m_listed.size() || !m_monitors[m_listed[index]].plugged) {
            *error = "no such monitor";
            return nullptr;
        }
        FakeMonitor& m = m_monitors[m_listed[index]];
        m_attempts.emplace_back(m.identity.serial, m_now());
        if (m.failing) {
            *error = "no answer";
            return nullptr;
        }
        return &m;
    }

    std::function<TimePoint()> m_now;
    std::function<void()> m_transaction;
    mutable std::mutex m_mutex;
    std::vector<FakeMonitor> m_monitors;
    std::vector<std::size_t> m_listed; // indexes of the last detection
    std::vector<Write> m_writes;
    std::vector<std::pair<std::string, TimePoint>> m_attempts;
    std::vector<std::string> m_leftOut;
    std::string m_noAccess;
    int m_detections = 0;
};

// The display id `services` gave the monitor with EDID serial `serial`; 0, and a test failure,
// where there is none.
inline DisplayServices::DisplayId monitorId(const DdcDisplayServices& services, const std::string& serial)
{
    for (const auto& m : services.monitors())
        if (m.identity.serial == serial)
            return m.id;
    ADD_FAILURE() << "no monitor " << serial;
    return 0;
}
