#pragma once

#include <QString>
#include <QStringList>

// Starts other programs of the user's session on the caller's behalf.
class ApplicationLauncher {
public:
    virtual ~ApplicationLauncher() = default;

    // Starts the executable file at `executable` (an absolute path) as a process of its own that
    // outlives the caller, with exactly `arguments` after its own name: no shell reads them, no
    // field is expanded. It is not activated: no startup-notification or activation token of
    // the caller is handed on, so it does not take the focus from what the user works in.
    // Returns whether the process could be started; does not wait for it in any way.
    virtual bool launchApplication(const QString& executable, const QStringList& arguments) = 0;
};
