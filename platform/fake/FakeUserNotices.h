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

    UserNotices::NoticeId notify(const QString& summary, const QString& body) override
    {
        notices.push_back({ summary, body });
        return static_cast<UserNotices::NoticeId>(notices.size());
    }
    void withdraw(UserNotices::NoticeId notice) override { withdrawn.push_back(notice); }
    bool trayHostPresent() override { return trayPresent; }

    std::vector<Notice> notices;
    // The notices withdrawn, in order: 1 for the first of `notices`.
    std::vector<UserNotices::NoticeId> withdrawn;
    bool trayPresent = true;
};
