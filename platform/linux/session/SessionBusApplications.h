#pragma once

#include "RunningApplications.h"

#include <QDBusConnection>

#include <chrono>

// The running programs as the session bus knows them: every name on the bus is one entry. A
// well-known name (org.example.Program) is the identity of the program that owns it; a unique
// connection name (":1.42") stands for a program that declares none. A program claims its
// identity with claim(), and holds it until its connection closes, at the latest when it exits.
class SessionBusApplications final : public RunningApplications {
public:
    // `connection` is usually QDBusConnection::sessionBus(); it may be disconnected.
    explicit SessionBusApplications(QDBusConnection connection);

    std::vector<RunningApplication> runningApplications() const override;

    enum class Claim {
        // The name is this process's; also without a session bus, where nobody can hold it.
        made,
        // Another process holds it.
        heldElsewhere,
        // The bus did not answer within the bound: whether another process holds it is unknown.
        noAnswer,
    };

    // Takes `identifier` as this process's well-known name, unless another process holds it.
    // Blocks for one round trip to the bus, `bound` at the most.
    Claim claim(const QString& identifier, std::chrono::milliseconds bound);

private:
    QDBusConnection m_connection;
};
