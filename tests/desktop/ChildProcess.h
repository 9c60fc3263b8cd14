#pragma once

// Programs the tray tests start on the test desktop (the program under test, a panel) and the
// windows they show, found by WM_CLASS with xdotool. Main thread; waits process Qt events.

#include <QProcess>
#include <QRect>
#include <QString>

#include <vector>

// A program started with the test's environment (plus NO_AT_BRIDGE=1, which keeps GTK and Qt
// from looking for an accessibility bus), its standard error forwarded. Ended on destruction:
// TERM, then KILL after 5 s.
class ChildProcess {
public:
    explicit ChildProcess(const QString& program);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool start();
    void stop();
    // Waits until the program has ended by itself.
    bool waitForExit() const;
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
};

// The geometries of the visible windows whose WM_CLASS matches `windowClass`, in root
// coordinates.
std::vector<QRect> visibleWindowsOfClass(const QString& windowClass);
