#pragma once

#include "UserNotices.h"

#include <vector>

// Notices kept in memory for tests, and a tray that is there or not as the test says.
class FakeUserNotices final : public UserNotices {
public:
    struct Notice {
        QString summary;
        QString body;
    };

    void notify(const QString& summary, const QString& body) override { notices.push_back({ summary, body }); }
    bool trayHostPresent() override { return trayPresent; }

    std::vector<Notice> notices;
    bool trayPresent = true;
};
