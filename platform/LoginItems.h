#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

// One job of the user's session as the login-item service lists it: a dictionary in which
// "Label" (string, the item's identifier) and "OnDemand" (boolean, whether it starts at the
// next login) are the keys that count. A key may be missing.
using JobDictionary = QVariantMap;

// The user's login items: the helper programs that the session starts at each login. The
// registration lives only with the desktop session; nothing of it is kept in the program.
// Main thread; calls block on the file system for a moment and never show anything.
class LoginItems {
public:
    virtual ~LoginItems() = default;

    // Enables (true) or disables (false) the login item `identifier`, which must be a helper
    // that the program's bundle carries. True when the change is made and holds from the next
    // login on, also when the item already was in the state asked for. False when it cannot be
    // made (the helper is not in the bundle, the place of the registration cannot be written or
    // the disk is full); then the registration is as it was and nothing half-made is left.
    virtual bool setLoginItemEnabled(const QString& identifier, bool enabled) = 0;

    // A new list of the user's jobs, one per registered item, each identifier once, ordered by
    // identifier. Nothing when the registrations cannot be read; empty when there are none.
    virtual std::optional<QList<JobDictionary>> copyAllJobDictionaries() const = 0;
};
