/*
 * Commands go to the child as lines of text, and its output is queued line by line in m_lines,
 * which successive waits consume in order.
 */
#include "WaylandProbe.h"

#include <QProcessEnvironment>

WaylandProbe::WaylandProbe(const QString& title)
{
    m_process.setProgram(QStringLiteral(WAYLAND_PROBE));
    m_process.setArguments({ title });
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A test tool that ends by disconnecting: what it never freed is no finding.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Replaces any inherited ASAN_OPTIONS whole, for the child only.
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    m_process.setProcessEnvironment(environment);
    m_process.start();
}

WaylandProbe::~WaylandProbe()
{
    // End of input comes first, so the child can finish by itself; kill follows only after two
    // seconds.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(2000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

std::optional<QString> WaylandProbe::waitForLine(
    const QString& prefix, std::chrono::milliseconds timeout, std::vector<QString>* skipped)
{
    std::optional<QString> found;
    DesktopSupport::waitFor(
        [&] {
            while (m_process.canReadLine())
                m_lines.push_back(QString::fromUtf8(m_process.readLine()).trimmed());
            // Stops at the first match, so later lines stay queued for the next call; with prefix
            // "b", lines a, b, c leave c. On a timeout the lines passed over are gone, except
            // through `skipped`.
            while (!m_lines.empty() && !found) {
                const QString line = m_lines.front();
                m_lines.erase(m_lines.begin());
                if (line.startsWith(prefix))
                    found = line;
                else if (skipped)
                    skipped->push_back(line);
            }
            return found.has_value();
        },
        timeout);
    return found;
}

void WaylandProbe::send(const QString& command)
{
    m_process.write((command + '\n').toUtf8());
}
