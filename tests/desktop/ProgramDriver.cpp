/*
 * Each helper here works on what the test desktop holds at the moment of the call: files opened
 * anew for the device and the preferences, and xdotool runs for windows and input. Window lookups
 * go in two steps: visibleWindows() turns a search into window ids, then geometry() asks for each
 * id's rectangle, and the finders for the tray icon, the menu and the overlay are size tests
 * passed to visibleWindow(). Points for clicks are computed from the menu rectangle found that
 * way. Program alone keeps state, the QProcess of the child.
 */
#include "ProgramDriver.h"

#include "PreferencesStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace DesktopSupport;

namespace ProgramDriver {

namespace {

const QString device = QStringLiteral("/sys/class/backlight/intel_backlight/brightness");

// Whether the window bypasses the window manager, as popups do.
bool overrideRedirect(const QString& window)
{
    // Window ids travel as the decimal text xdotool prints. Text that is no number becomes id 0,
    // which gets no reply from the X server and so reads as false.
    xcb_connection_t* c = connection();
    if (!c)
        return false;
    // The reply is allocated by xcb and belongs to the caller. It is null when the window has gone
    // in the meantime, which free() accepts.
    const auto reply = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window.toUInt()), nullptr);
    const bool bypasses = reply && reply->override_redirect;
    std::free(reply);
    return bypasses;
}

} // namespace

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

int panelRaw(float level)
{
    // Maps 1.0 to 0 and 2.0 to 255. Level 1.5 gives 127.5, which lround takes away from zero to
    // 128. Nothing is clamped, so a level outside 1.0 to 2.0 gives a raw value outside the
    // device's range.
    return static_cast<int>(std::lround((static_cast<double>(level) - 1.0) * maxBrightness));
}

QString storePath()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/Solvane/Solvane.conf");
}

QVariant storedValue(const QString& key)
{
    // A store of its own per read: it parses the file as it is now, and since nothing is set in
    // it, its end writes nothing.
    const PreferencesStore store(storePath());
    return store.objectForKey(key);
}

float storedLevel()
{
    const PreferencesStore store(storePath());
    bool ok = false;
    // A missing or unreadable number becomes NaN, which compares unequal to everything, itself
    // included, so a test has to ask for it with isnan.
    const float level = store.floatForKey(QStringLiteral("lastBrightness"), &ok);
    return ok ? level : NAN;
}

bool writeStore(const QByteArray& contents)
{
    // Makes all missing parent directories and accepts one that exists. Its result needs no check,
    // since opening the file fails when the directory is absent.
    QDir().mkpath(QFileInfo(storePath()).absolutePath());
    QFile file(storePath());
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(contents) == contents.size();
}

bool writeStoredLevel(float level)
{
    // QByteArray::number keeps six significant digits: 1.234 is stored as it is, 1.234567 as
    // 1.23457. A test that needs exact digits passes them as text to writeStore().
    return writeStore("[General]\nlastBrightness=" + QByteArray::number(level) + "\n");
}

bool writeStoreWithArrowShortcuts(const char* level)
{
    // The level is copied in as text, without rounding. The shortcuts are groups of their own, so
    // the level has to stand before the first group header to stay in [General].
    return writeStore(QByteArray("[General]\nlastBrightness=") + level
                      + "\n"
                        "[upShortcut]\n"
                        "keyCode=65362\n"
                        "modifierFlags=786432\n"
                        "[downShortcut]\n"
                        "keyCode=65364\n"
                        "modifierFlags=786432\n");
}

QStringList programWindows()
{
    return { QStringLiteral("--class"), QStringLiteral("Solvane") };
}

QStringList visibleWindows(const QStringList& search)
{
    // The options come before the caller's search, whose pattern ends the command line. Skipping
    // empty parts drops the one after the last line break and makes a search without a match an
    // empty list.
    return runXdotool(QStringList { QStringLiteral("search"), QStringLiteral("--onlyvisible") } + search)
        .output.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

std::optional<QRect> geometry(const QString& window)
{
    // With --shell the answer is one NAME=value pair per line, such as X=10 or WIDTH=300. Names
    // other than the four read below are passed over.
    const ProcessResult r = runXdotool({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window });
    if (r.exitCode != 0)
        return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0;
    for (const QString& line : r.output.split(QLatin1Char('\n'))) {
        const QStringList kv = line.split(QLatin1Char('='));
        if (kv.size() != 2)
            continue;
        const int v = kv[1].toInt();
        if (kv[0] == QLatin1String("X"))
            x = v;
        else if (kv[0] == QLatin1String("Y"))
            y = v;
        else if (kv[0] == QLatin1String("WIDTH"))
            w = v;
        else if (kv[0] == QLatin1String("HEIGHT"))
            h = v;
    }
    // Width and height start at 0, so output that lacks either of them is turned down here as
    // well.
    if (w <= 0 || h <= 0)
        return std::nullopt;
    return QRect(x, y, w, h);
}

std::vector<QRect> visibleGeometries(const QStringList& search)
{
    std::vector<QRect> found;
    // A window can close between the search and this query. It is then left out, so the result can
    // be shorter than the list of ids.
    for (const QString& window : visibleWindows(search))
        if (const auto g = geometry(window))
            found.push_back(*g);
    return found;
}

std::optional<QRect> visibleWindow(
    const std::function<bool(const QString&, const QRect&)>& wanted, const QStringList& search)
{
    for (const QString& window : visibleWindows(search)) {
        const auto g = geometry(window);
        // `wanted` sees only windows that have a geometry, and the search ends at the first one it
        // accepts.
        if (g && wanted(window, *g))
            return g;
    }
    return std::nullopt;
}

std::optional<QString> windowTitled(const QString& title)
{
    // xdotool takes the name as a regular expression, and the anchors keep "Settings" from
    // matching a longer title that contains it. This search replaces the one by class, so a window
    // of another program with the same title counts too.
    const QStringList found = visibleWindows({ QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$') });
    if (found.isEmpty())
        return std::nullopt;
    return found.last();
}

std::optional<QRect> windowTitledGeometry(const QString& title)
{
    const auto window = windowTitled(title);
    return window ? geometry(*window) : std::nullopt;
}

QString activeWindow()
{
    return runXdotool({ QStringLiteral("getactivewindow") }).output.trimmed();
}

std::optional<QRect> trayIcon()
{
    return visibleWindow([](const QString&, const QRect& g) { return g.width() <= 64 && g.height() <= 64; });
}

std::optional<QRect> openMenu()
{
    return visibleWindow([](const QString& window, const QRect& g) {
        // The size tests come first so that the X server is asked about windows of a fitting size
        // only. The last test tells the menu from a dialog of similar size, which the window
        // manager handles.
        return g.width() > 100 && g.height() < 400 && overrideRedirect(window);
    });
}

bool overlayMapped()
{
    const QRectF screen = desktopFrame();
    return visibleWindow([&](const QString&, const QRect& g) {
        return g.width() >= screen.width() && g.height() >= screen.height();
    }).has_value();
}

QPoint sliderPoint(const QRect& menu, double fraction)
{
    // The slider fills the menu's row: margin, small sun, track, large sun, percentage (40 px in
    // the test desktop's font), margin, 8 px between each. The handle's centre travels half a
    // handle short of the track's ends.
    const int left = menu.left() + 12 + 16 + 8 + 8;
    // QRect::right() is left + width - 1. For a menu at x 0 that is 280 wide, the centre travels
    // from 44 to 279 - 92 = 187, so fraction 0.5 gives 44 + 72 = 116.
    const int right = menu.right() - 12 - 40 - 8 - 16 - 8 - 8;
    return { left + static_cast<int>(std::lround(fraction * (right - left))), menu.top() + sliderRowCentre };
}

QPoint displaySliderPoint(const QRect& menu, int index, double fraction)
{
    // The part's rows have fixed heights: the title 22, a name 20, a slider as the main one.
    const QPoint main = sliderPoint(menu, fraction);
    // With the menu's top at 0 the main slider's centre is at 13. Display 0 lies at 13 + 32 + 22 +
    // 20 = 87, and each further display 52 lower, so display 1 is at 139.
    return {main.x(), main.y() + sliderRowHeight + 22 + index * (20 + sliderRowHeight) + 20};
}

// The rows below the slider look the same in any menu of this application's style and font, so
// a menu of the same items built here measures them.
int commandFromBottom(MenuCommand command)
{
    QMenu reference;
    auto* first = new QWidgetAction(&reference);
    auto* row = new QWidget;
    // Stands in for the slider's row. Its height does not affect the result, because rows above
    // the command cancel out when counting from the bottom.
    row->setFixedSize(280, 28);
    first->setDefaultWidget(row);
    reference.addAction(first);
    reference.addSeparator();
    QAction* settings = reference.addAction(QStringLiteral("&Settings…"));
    settings->setShortcut(QKeySequence::Preferences);
    QAction* about = reference.addAction(QStringLiteral("&About Solvane"));
    reference.addSeparator();
    QAction* quit = reference.addAction(QStringLiteral("&Quit Solvane"));
    quit->setShortcut(QKeySequence::Quit);
    // The menu is not shown, so style and size have to be applied by hand before the rows are
    // measured.
    reference.ensurePolished();
    reference.adjustSize();
    // The order must match MenuCommand, whose values serve as the index.
    QAction* const actions[] = { settings, about, quit };
    const QRect item = reference.actionGeometry(actions[static_cast<int>(command)]);
    // From the bottom edge to the row's middle: in a menu 120 high, a row at 90 that is 20 high
    // gives 120 - 100 = 20.
    return reference.height() - (item.top() + item.height() / 2);
}

bool xdotool(const QStringList& arguments)
{
    return runXdotool(arguments).exitCode == 0;
}

bool click(QPoint at)
{
    // Both commands go into one xdotool run, which carries them out in order, so the click lands
    // where the move ended.
    return xdotool({ QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
        QStringLiteral("click"), QStringLiteral("1") });
}

bool key(const QString& name)
{
    return xdotool({ QStringLiteral("key"), name });
}

void openMenuFromTray(std::optional<QRect>* menu)
{
    const auto icon = trayIcon();
    ASSERT_TRUE(icon) << "no tray icon of the program";
    ASSERT_TRUE(click(icon->center()));
    // Each poll overwrites `*menu`, so it holds the rectangle from the poll that saw the menu, and
    // is empty after a timeout. A failed assertion leaves only this function; the caller has to
    // check for a fatal failure before using `*menu`.
    ASSERT_TRUE(waitFor([&] { return (*menu = openMenu()).has_value(); })) << "the menu did not open";
}

void closeMenu()
{
    // The result is not checked here: if the key does not arrive, the menu stays open and the wait
    // below fails.
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(waitFor([&] { return !openMenu().has_value(); })) << "the menu did not close";
}

Program::~Program()
{
    stop();
}

bool Program::start(const QString& executable, const QStringList& prefix, const QProcessEnvironment& environment)
{
    stop();
    // The first word becomes the program and the rest its arguments. With a prefix, `executable`
    // is the prefix command's last argument; without one it is the program itself and has no
    // arguments.
    QStringList command = prefix;
    command << executable;
    m_process.setProgram(command.takeFirst());
    m_process.setArguments(command);
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    m_process.start();
    return m_process.waitForStarted();
}

void Program::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    // Collects the killed process; when the program had already ended, this returns at once.
    m_process.waitForFinished();
}

void Program::terminate()
{
    m_process.terminate();
}

std::optional<int> Program::exitWithin(std::chrono::milliseconds timeout)
{
    if (!waitFor([this] { return m_process.state() == QProcess::NotRunning; }, timeout))
        return std::nullopt;
    // Normal exit codes are not negative, so -1 cannot be mistaken for one. A program that the
    // termination signal kills, instead of handling it and exiting, counts as a crash too.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

} // namespace ProgramDriver
