#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>

// A start that went on without the session bus's word on the program's name: either the daemon
// did not answer at all (the process then runs with no bus, see SessionBusProbe), or it did not
// answer the claim of the name within its bound. Until the bus answers, the program cannot know
// whether another copy runs in the session, so it runs, and this asks again every `interval`:
//   - on `connection` when it is connected: claims the name again, without waiting;
//   - otherwise: probes the daemon at `address` on a thread of its own, and once it answers,
//     asks on a connection of its own whether anyone holds the name.
// It tells what it found once, through `found`, and stops. Main thread.
class SessionBusRetry final : public QObject {
    Q_OBJECT

public:
    enum class Found {
        // Another process holds the name: another copy runs in this session.
        anotherCopy,
        // The name is this process's now.
        ours,
        // The bus answers, nobody holds the name, and this process, which runs without the bus,
        // must start again to take it.
        startAgain,
    };

    SessionBusRetry(QByteArray address, QDBusConnection connection, QString name, std::chrono::milliseconds interval,
                    std::function<void(Found)> found);
    ~SessionBusRetry() override;

private:
    void tryAgain();
    void claimOnConnection();
    void askLateBus();
    void tell(Found found);

    QByteArray m_address;
    QDBusConnection m_connection;
    QString m_name;
    std::function<void(Found)> m_found;
    QTimer m_timer;
    std::future<bool> m_probe;
    // A question is out; the timer asks no other until it is answered.
    bool m_asking = false;
    bool m_told = false;
};
