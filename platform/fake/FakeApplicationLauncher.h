#pragma once

#include "ApplicationLauncher.h"

#include <functional>
#include <vector>

// Records the launches asked for and starts nothing.
class FakeApplicationLauncher final : public ApplicationLauncher {
public:
    struct Launch {
        QString executable;
        QStringList arguments;
    };

    bool launchApplication(const QString& executable, const QStringList& arguments) override
    {
        launches.push_back({ executable, arguments });
        if (observer)
            observer();
        return result;
    }

    std::vector<Launch> launches;
    // What every launch reports.
    bool result = true;
    // Called at every launch.
    std::function<void()> observer;
};
