#pragma once

class ApplicationServices;
class LoginItems;

// Reads and changes whether the login launcher starts at login. Holds nothing: the registration
// lives only with the session's login items, and every call asks them anew. Main thread.
class LaunchAtLogin {
public:
    LaunchAtLogin() = delete;

    // Whether the launcher's job is registered to start at login: the "OnDemand" flag of the
    // first job labelled HelperBundleIdentifier; false when there is none, when the flag is
    // missing and when the job list cannot be had.
    static bool willLaunchAppAtLogin(const LoginItems& loginItems);

    // Enables (true) or disables (false) the launcher as a login item. When the login items
    // refuse, runs the modal alert and returns once it is dismissed.
    static void setLaunchAppAtLogin(bool enabled, LoginItems& loginItems, ApplicationServices& application);
};
