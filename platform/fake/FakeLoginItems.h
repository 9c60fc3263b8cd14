#pragma once

#include "LoginItems.h"

#include <functional>
#include <utility>
#include <vector>

// Login items in memory. An accepted change sets the item's job (adding it when missing);
// a refused one changes nothing. Every call is recorded in order.
class FakeLoginItems final : public LoginItems {
public:
    bool setLoginItemEnabled(const QString& identifier, bool enabled) override
    {
        calls.emplace_back(identifier, enabled);
        if (observer)
            observer();
        if (!accept)
            return false;
        if (!jobs)
            jobs = QList<JobDictionary>();
        for (JobDictionary& job : *jobs) {
            if (job.value(QStringLiteral("Label")) == identifier) {
                job.insert(QStringLiteral("OnDemand"), enabled);
                return true;
            }
        }
        jobs->append({ { QStringLiteral("Label"), identifier }, { QStringLiteral("OnDemand"), enabled } });
        return true;
    }

    std::optional<QList<JobDictionary>> copyAllJobDictionaries() const override
    {
        ++copies;
        return jobs;
    }

    // What copyAllJobDictionaries hands out; nothing stands for a list that cannot be had.
    std::optional<QList<JobDictionary>> jobs = QList<JobDictionary>();
    // Whether changes are accepted.
    bool accept = true;
    std::vector<std::pair<QString, bool>> calls;
    mutable int copies = 0;
    // Called at every change request, before it takes effect.
    std::function<void()> observer;
};
