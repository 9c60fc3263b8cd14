#pragma once

#include <QByteArray>

#include <chrono>

// Whether the session bus's daemon answers at all, asked on a socket of our own, before QtDBus
// touches the bus. QtDBus makes every connection on its one connection thread and waits there
// for the daemon's welcome for the bus's own 25 s; a caller of QDBusConnection::sessionBus(),
// the main thread included, waits behind it, and so does every other bus of the process. A
// daemon that takes connections and never answers (stopped, or stuck) would hold the start that
// long. The probe opens the daemon's socket and starts the authentication that every D-Bus
// client starts; any line back means the daemon runs its loop.
namespace SessionBusProbe {

enum class Answer {
    // The daemon answered within the bound.
    answered,
    // Nothing answered within the bound: no socket takes the connection, or none says a word.
    silent,
    // The address is of a kind the probe cannot try (autolaunch:, tcp:, ...): ask QtDBus.
    unknown,
};

// The address that libdbus connects to for the session bus: DBUS_SESSION_BUS_ADDRESS, else the
// runtime directory's bus socket when there is one; empty when libdbus would autolaunch a bus.
QByteArray sessionAddress();

// Tries the entries of `address` (D-Bus address syntax, entries split by ';') in order, as
// libdbus does, and stops at the first unix:path= or unix:abstract= entry whose daemon answers.
// Waits at most `bound` in all, on the calling thread; any thread.
Answer ask(const QByteArray& address, std::chrono::milliseconds bound);

// An address on which libdbus fails at once, for a process that must not reach a silent bus
// through QtDBus or Qt's own uses of it.
inline constexpr char unreachableAddress[] = "disabled:";

} // namespace SessionBusProbe
