/*
 * Starts and ends one program through QProcess, and asks xdotool where the windows of a class are.
 * A program that never started counts as not running, so check the result of start() first:
 * without it waitForExit() succeeds at once and stop() does nothing.
 */
#include "ChildProcess.h"

#include "DesktopSupport.h"

#include <QProcessEnvironment>
#include <QVariantMap>

ChildProcess::ChildProcess(const QString& program)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    m_process.setProcessEnvironment(environment);
    m_process.setProgram(program);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
}

ChildProcess::~ChildProcess()
{
    stop();
}

bool ChildProcess::start()
{
    m_process.start();
    return m_process.waitForStarted();
}

void ChildProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    // Collects the killed program; when the first wait already saw the end, this returns at once.
    m_process.waitForFinished();
}

bool ChildProcess::waitForExit() const
{
    // QProcess learns of the exit while waitFor() handles Qt events between its checks.
    return DesktopSupport::waitFor([this] { return m_process.state() == QProcess::NotRunning; });
}

std::vector<QRect> visibleWindowsOfClass(const QString& windowClass)
{
    using DesktopSupport::runXdotool;
    const DesktopSupport::ProcessResult found = runXdotool(
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"), windowClass });
    std::vector<QRect> out;
    for (const QString& window : found.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const DesktopSupport::ProcessResult g
            = runXdotool({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window });
        // A window can close between the search and this query, so it is left out and the others
        // are still reported.
        if (g.exitCode != 0)
            continue;
        // A line X=10 is kept as 10 under X. A missing key reads as 0, so an answer without a size
        // is dropped below.
        QVariantMap values;
        for (const QString& line : g.output.split(QLatin1Char('\n'))) {
            const QStringList kv = line.split(QLatin1Char('='));
            if (kv.size() == 2)
                values.insert(kv[0], kv[1].toInt());
        }
        const QRect rect(values.value(QStringLiteral("X")).toInt(), values.value(QStringLiteral("Y")).toInt(),
                         values.value(QStringLiteral("WIDTH")).toInt(), values.value(QStringLiteral("HEIGHT")).toInt());
        if (rect.width() > 0 && rect.height() > 0)
            out.push_back(rect);
    }
    return out;
}
