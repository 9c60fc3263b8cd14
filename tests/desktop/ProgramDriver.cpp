#include "ProgramDriver.h"

#include <gtest/gtest.h>

using namespace DesktopSupport;

namespace ProgramDriver {

Program::~Program()
{
    stop();
}

void Program::start(const QString& executable, const QStringList& prefix, const QProcessEnvironment& environment)
{
    QStringList command = prefix;
    command << executable;
    m_process.setProgram(command.takeFirst());
    m_process.setArguments(command);
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    m_process.start();
    ASSERT_TRUE(m_process.waitForStarted());
}

void Program::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    m_process.waitForFinished();
}

Geometry windowGeometry(const QString& window)
{
    const ProcessResult r = runXdotool({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window });
    Geometry g;
    if (r.exitCode != 0)
        return g;
    int x = 0, y = 0, w = 0, h = 0;
    for (const QString& line : r.output.split(QLatin1Char('\n'))) {
        const QStringList kv = line.split(QLatin1Char('='));
        if (kv.size() != 2)
            continue;
        const int v = kv[1].toInt();
        if (kv[0] == QLatin1String("X")) x = v;
        if (kv[0] == QLatin1String("Y")) y = v;
        if (kv[0] == QLatin1String("WIDTH")) w = v;
        if (kv[0] == QLatin1String("HEIGHT")) h = v;
    }
    g.rect = QRect(x, y, w, h);
    g.ok = w > 0 && h > 0;
    return g;
}

QStringList visibleWindows()
{
    const ProcessResult r = runXdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                         QStringLiteral("--class"), QStringLiteral("Solvane") });
    return r.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}


std::optional<QRect> trayIcon()
{
    for (const QString& window : visibleWindows()) {
        const Geometry g = windowGeometry(window);
        if (g.ok && g.rect.width() <= 64 && g.rect.height() <= 64)
            return g.rect;
    }
    return std::nullopt;
}

std::optional<QRect> openMenu()
{
    for (const QString& window : visibleWindows()) {
        const Geometry g = windowGeometry(window);
        if (g.ok && g.rect.width() > 100 && g.rect.height() < 200)
            return g.rect;
    }
    return std::nullopt;
}

bool overlayMapped()
{
    for (const QString& window : visibleWindows()) {
        const Geometry g = windowGeometry(window);
        if (g.ok && g.rect.width() >= 1280 && g.rect.height() >= 800)
            return true;
    }
    return false;
}

bool click(QPoint at)
{
    return runXdotool({ QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                        QStringLiteral("click"), QStringLiteral("1") })
               .exitCode
        == 0;
}

void openMenuFromTray(std::optional<QRect>* menu)
{
    const auto icon = trayIcon();
    ASSERT_TRUE(icon) << "no tray icon of the program";
    ASSERT_TRUE(click(icon->center()));
    ASSERT_TRUE(waitFor([&] { return (*menu = openMenu()).has_value(); })) << "the menu did not open";
}

void closeMenu()
{
    runXdotool({ QStringLiteral("key"), QStringLiteral("Escape") });
    ASSERT_TRUE(waitFor([&] { return !openMenu().has_value(); })) << "the menu did not close";
}

} // namespace ProgramDriver
