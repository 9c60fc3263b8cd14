/*
 * Reads and writes the backlight and preferences files directly, and finds windows by running
 * xdotool and testing each rectangle it reports. visibleWindow() is the common path: it searches,
 * measures each hit with geometryOf() and returns the first that passes the caller's test, which
 * trayIcon() and openMenu() supply as size limits. Program wraps one child process, and its
 * destructor goes through the same stop() that tests can call.
 */
#include "ProgramSupport.h"

#include "DesktopSupport.h"

#include <QFile>
#include <QProcess>
#include <QSettings>

#include <cmath>

namespace ProgramSupport {

namespace {
const QString device = QStringLiteral("/sys/class/backlight/intel_backlight/brightness");
}

int deviceRaw()
{
    QFile file(device);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const int raw = file.readAll().trimmed().toInt(&ok);
    return ok ? raw : -1;
}

bool writeDevice(int raw)
{
    QFile file(device);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QByteArray::number(raw)) > 0;
}

QString storePath()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Solvane/Solvane.conf");
}

float storedLevel()
{
    // In the INI format a key without a group is the one under [General]. A missing key gives an
    // empty string, which fails to convert and so ends as NaN.
    const QSettings store(storePath(), QSettings::IniFormat);
    bool ok = false;
    const float level = store.value(QStringLiteral("lastBrightness")).toString().toFloat(&ok);
    return ok ? level : NAN;
}

std::optional<QRect> geometryOf(const QString& window)
{
    const DesktopSupport::ProcessResult r
        = DesktopSupport::runXdotool({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window });
    if (r.exitCode != 0)
        return std::nullopt;
    // Starts with width and height 0. moveLeft and moveTop keep the size, and setWidth and
    // setHeight keep the corner, so the lines may come in any order: X=10 and WIDTH=300 give left
    // 10 and right 309 either way.
    QRect rect;
    for (const QString& line : r.output.split(QLatin1Char('\n'))) {
        const QStringList kv = line.split(QLatin1Char('='));
        if (kv.size() != 2)
            continue;
        const int v = kv[1].toInt();
        if (kv[0] == QLatin1String("X"))
            rect.moveLeft(v);
        else if (kv[0] == QLatin1String("Y"))
            rect.moveTop(v);
        else if (kv[0] == QLatin1String("WIDTH"))
            rect.setWidth(v);
        else if (kv[0] == QLatin1String("HEIGHT"))
            rect.setHeight(v);
    }
    // Valid means width and height above 0, so output without a size gives nothing.
    return rect.isValid() ? std::optional(rect) : std::nullopt;
}

std::optional<QRect> visibleWindow(const std::function<bool(const QRect&)>& wanted, const QStringList& search)
{
    const DesktopSupport::ProcessResult r = DesktopSupport::runXdotool(
        QStringList { QStringLiteral("search"), QStringLiteral("--onlyvisible") } + search);
    for (const QString& window : r.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto rect = geometryOf(window);
        if (rect && wanted(*rect))
            return rect;
    }
    return std::nullopt;
}

std::optional<QRect> trayIcon()
{
    return visibleWindow([](const QRect& r) { return r.width() <= 64 && r.height() <= 64; });
}

std::optional<QRect> openMenu()
{
    // Size alone decides: the first visible window of the program wider than 100 and lower than
    // 200 is taken for the menu.
    return visibleWindow([](const QRect& r) { return r.width() > 100 && r.height() < 200; });
}

bool click(QPoint at)
{
    return DesktopSupport::runXdotool({ QStringLiteral("mousemove"), QString::number(at.x()),
                                        QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1") })
               .exitCode
        == 0;
}

// Keeps QProcess out of the header. The destructor has to be defined below this, where the type is
// complete, for unique_ptr to delete it.
struct Program::Process {
    QProcess process;
};

Program::Program(QString binary)
    : m_binary(std::move(binary))
    , m_process(std::make_unique<Process>())
{
}

Program::~Program()
{
    stop();
}

bool Program::start()
{
    // QProcess refuses to start while its process runs, so a second start needs a stop() before
    // it.
    m_process->process.setProgram(m_binary);
    m_process->process.setProcessChannelMode(QProcess::ForwardedChannels);
    m_process->process.start();
    return m_process->process.waitForStarted();
}

void Program::stop()
{
    QProcess& process = m_process->process;
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // The program gets 5 s to end on the termination signal before it is killed; the last wait
    // then collects it.
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished();
}

bool Program::running() const
{
    return m_process->process.state() == QProcess::Running;
}

} // namespace ProgramSupport
