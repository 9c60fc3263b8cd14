#pragma once

#include "ApplicationServices.h"

#include <QString>

#include <functional>
#include <vector>

// Records what the controller asked of the application, in order. Shows nothing.
class FakeApplicationServices final : public ApplicationServices {
public:
    enum class Call { Hide, Activate, Terminate, AboutPanel, Alert };

    struct Alert {
        QString title;
        QString informativeText;
        QString button;
    };

    void hide() override { record(Call::Hide); }
    void activateIgnoringOtherApps() override { record(Call::Activate); }
    void terminate() override { record(Call::Terminate); }
    void orderFrontStandardAboutPanel() override { record(Call::AboutPanel); }
    void runModalAlert(const QString& title, const QString& informativeText, const QString& button) override
    {
        alerts.push_back({title, informativeText, button});
        record(Call::Alert);
    }

    int count(Call call) const
    {
        int n = 0;
        for (const Call c : calls)
            n += c == call ? 1 : 0;
        return n;
    }
    void clear()
    {
        calls.clear();
        alerts.clear();
    }

    std::vector<Call> calls;
    std::vector<Alert> alerts;
    // Called after every recorded call, so a test can note what else was going on at that moment.
    std::function<void(Call)> observer;

private:
    void record(Call call)
    {
        calls.push_back(call);
        if (observer)
            observer(call);
    }
};
