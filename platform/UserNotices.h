#pragma once

#include <QString>
#include <QtGlobal>

// How the program tells the user about something that does not work: a line on standard error
// and, where the session has a notification server, a desktop notification. Also whether the
// desktop has a tray for the status item at all, which decides whether the user can be reached
// through it. Main thread.
class UserNotices {
public:
    virtual ~UserNotices() = default;

    // A notice shown, for withdraw(); never 0.
    using NoticeId = quint32;

    // Shows `summary` (a short sentence without its full stop, naming the program) and `body`:
    // "summary. body" on standard error, and both as a notification. Never waits for the
    // notification server; none there is no error.
    virtual NoticeId notify(const QString& summary, const QString& body) = 0;

    // Takes the notification of `notice` off the screen (and out of the desktop's list), once it
    // is no longer true; at once, or as soon as the server has told which it is. The line on
    // standard error stays. A notice withdrawn already or unknown: nothing happens.
    virtual void withdraw(NoticeId notice) = 0;

    // True when a tray can show the status item now: an XEmbed tray manager holds the
    // _NET_SYSTEM_TRAY_S<n> selection of the default screen, or a StatusNotifierItem host's
    // watcher (org.kde.StatusNotifierWatcher) is on the session bus.
    virtual bool trayHostPresent() = 0;
};

// The stand-in where the desktop has no notices of its own: standard error only, and a tray
// taken to be there (nothing is told about one).
class StandardErrorNotices final : public UserNotices {
public:
    NoticeId notify(const QString& summary, const QString& body) override;
    void withdraw(NoticeId) override { }
    bool trayHostPresent() override { return true; }

private:
    NoticeId m_last = 0;
};

// "summary. body" and a newline on standard error, flushed.
void writeNoticeLine(const QString& summary, const QString& body);
