#pragma once

#include <QString>

#include <vector>

// A program of the user's session as the session lists it.
struct RunningApplication {
    // The identity it declares for itself (reverse-DNS); null when it declares none.
    QString bundleIdentifier;
};

// The programs of the user's session. Any thread that owns no other use of the connection;
// the launcher calls it once from its main thread.
class RunningApplications {
public:
    virtual ~RunningApplications() = default;

    // A snapshot of the running programs, in the session's order. A program may appear more
    // than once (once per identity it holds), and the caller itself is among them. Empty when
    // the session cannot be asked.
    virtual std::vector<RunningApplication> runningApplications() const = 0;
};
