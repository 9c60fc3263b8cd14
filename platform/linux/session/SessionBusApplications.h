#pragma once

#include "RunningApplications.h"

#include <QDBusConnection>

// The running programs as the session bus knows them: every name on the bus is one entry. A
// well-known name (org.example.Program) is the identity of the program that owns it; a unique
// connection name (":1.42") stands for a program that declares none. A program claims its
// identity with claim(), and holds it until its connection closes, at the latest when it exits.
class SessionBusApplications final : public RunningApplications {
public:
    // `connection` is usually QDBusConnection::sessionBus(); it may be disconnected.
    explicit SessionBusApplications(QDBusConnection connection);

    std::vector<RunningApplication> runningApplications() const override;

    // Takes `identifier` as this process's well-known name, unless another process holds it.
    // False only when another process holds it already; without a session bus nobody can, and
    // the claim counts as made. Blocks for one round trip to the bus.
    bool claim(const QString& identifier);

private:
    QDBusConnection m_connection;
};
