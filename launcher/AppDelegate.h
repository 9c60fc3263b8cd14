#pragma once

#include <QString>

#include <functional>

class ApplicationLauncher;
class RunningApplications;

// The login launcher's one piece of work: at login, start the main program unless it already
// runs, then quit. It never waits for the main program and shows nothing; when there is no main
// program it could start, it says so in one line on standard error, naming the path it tried,
// and quits all the same.
class AppDelegate {
public:
    // `bundlePath`: the launcher's own bundle (the SVLoginLauncher.app folder). `terminate`
    // asks the application to quit; it is called once, at the end of every path.
    AppDelegate(RunningApplications& running, ApplicationLauncher& launcher, QString bundlePath,
                std::function<void()> terminate);

    // Once, when launching is over, on the main thread.
    void applicationDidFinishLaunching();

private:
    RunningApplications& m_running;
    ApplicationLauncher& m_launcher;
    QString m_bundlePath;
    std::function<void()> m_terminate;
};
