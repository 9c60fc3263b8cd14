#pragma once

// The Wayland window of wayland_probe (its commands and events are described there), run as a
// child of the test: its events read from its standard output, its commands written to its
// standard input. It ends when this goes. Main thread only.

#include "DesktopSupport.h"

#include <QProcess>
#include <QString>

#include <chrono>
#include <optional>
#include <vector>

class WaylandProbe {
public:
    // Starts the probe, whose window is titled `title`.
    explicit WaylandProbe(const QString& title);
    ~WaylandProbe();
    WaylandProbe(const WaylandProbe&) = delete;
    WaylandProbe& operator=(const WaylandProbe&) = delete;

    // Waits for a line starting with `prefix` among those not taken yet, and takes the lines up
    // to it; the line, or nothing. `skipped` gets the lines taken before it.
    std::optional<QString> waitForLine(const QString& prefix,
        std::chrono::milliseconds timeout = DesktopSupport::defaultTimeout, std::vector<QString>* skipped = nullptr);
    void send(const QString& command);

private:
    QProcess m_process;
    std::vector<QString> m_lines;
};
