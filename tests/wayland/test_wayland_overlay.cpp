// The dimming overlay in a Wayland session with a layer shell (sway 1.7 headless, KWin 5.27 on
// its virtual backend), the test process and the program on XWayland as users run them: what the
// screen shows through it over a Wayland and an X11 window, where clicks and the keyboard go, and
// (on sway, which makes and removes outputs on request) outputs that come and go.
// Runs inside with-sway.sh or with-kwin.sh; every picture is the compositor's own: grim's on sway,
// KWin's screenshot interface on KWin.

#include "DesktopSupport.h"
#include "DesktopTest.h"
#include "OverlayWindow.h"
#include "SessionDarkening.h"
#include "WaylandProbe.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

namespace ds = DesktopSupport;
using namespace std::chrono_literals;

namespace {

constexpr int background = 192; // with-sway.sh's solid background, (192, 192, 192)
constexpr int tolerance = 3;

QString environment(const char* name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

ds::ProcessResult run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    ds::ProcessResult result;
    if (!process.waitForStarted(5000))
        return result;
    ds::waitFor([&] { return process.state() == QProcess::NotRunning; });
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.errors = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

QJsonDocument swayQuery(const char* type)
{
    return QJsonDocument::fromJson(run(QStringLiteral("swaymsg"), { QStringLiteral("-r"), QStringLiteral("-t"),
                                                                     QString::fromLatin1(type) })
                                       .output.toUtf8());
}

bool swayCommand(const QString& command)
{
    return run(QStringLiteral("swaymsg"), { command }).exitCode == 0;
}

enum class Compositor { sway, kwin, unknown };

// Which session the test runs in, as with-sway.sh or with-kwin.sh says.
Compositor compositor()
{
    const QString name = environment("SOLVANE_TEST_COMPOSITOR");
    if (name == QStringLiteral("sway"))
        return Compositor::sway;
    if (name == QStringLiteral("kwin"))
        return Compositor::kwin;
    return Compositor::unknown;
}

QRect rectOf(const QJsonObject& r)
{
    return QRect(r.value(QStringLiteral("x")).toInt(), r.value(QStringLiteral("y")).toInt(),
        r.value(QStringLiteral("width")).toInt(), r.value(QStringLiteral("height")).toInt());
}

// What a KWin script sends back: KWin scripts reach nothing outside KWin but D-Bus, so the test
// takes their answer as a method call on the session bus.
class KWinReport : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.solvane.test.KWinReport")

public:
    std::optional<QJsonObject> answer;

public Q_SLOTS:
    void report(const QString& json) { answer = QJsonDocument::fromJson(json.toUtf8()).object(); }
};

QDBusMessage callKWin(const QString& path, const QString& interface, const QString& method,
    const QVariantList& arguments = {}, const QString& service = QStringLiteral("org.kde.KWin"))
{
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call);
}

// Runs `body` as a script inside KWin and returns what it hands to report(object); empty when
// KWin did not run it or it reported nothing within five seconds.
QJsonObject runKWinScript(const QString& body)
{
    static KWinReport receiver;
    static const bool registered = QDBusConnection::sessionBus().registerObject(
        QStringLiteral("/KWinReport"), &receiver, QDBusConnection::ExportAllSlots);
    if (!registered)
        return {};
    static int scripts = 0;
    const QString plugin = QStringLiteral("solvane-test-%1").arg(++scripts);
    QTemporaryDir dir;
    QFile script(dir.filePath(QStringLiteral("script.js")));
    if (!script.open(QIODevice::WriteOnly))
        return {};
    script.write(QStringLiteral(R"(
function report(object) {
    callDBus("%1", "/KWinReport", "org.solvane.test.KWinReport", "report", JSON.stringify(object));
}
)")
                     .arg(QDBusConnection::sessionBus().baseService())
                     .toUtf8()
        + body.toUtf8());
    script.close();
    receiver.answer.reset();
    const QDBusMessage loaded = callKWin(QStringLiteral("/Scripting"), QStringLiteral("org.kde.kwin.Scripting"),
        QStringLiteral("loadScript"), { script.fileName(), plugin });
    if (loaded.type() != QDBusMessage::ReplyMessage || loaded.arguments().isEmpty())
        return {};
    const int id = loaded.arguments().constFirst().toInt();
    callKWin(QStringLiteral("/%1").arg(id), QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"));
    ds::waitFor([&] { return receiver.answer.has_value(); });
    callKWin(QStringLiteral("/Scripting"), QStringLiteral("org.kde.kwin.Scripting"), QStringLiteral("unloadScript"),
        { plugin });
    return receiver.answer.value_or(QJsonObject());
}

// The virtual screen and the windows KWin manages, each with its caption and the rectangle of
// its content, as a script inside KWin sees them: {"screen": {x, y, width, height},
// "windows": [{caption, x, y, width, height}, ...]} (the rectangle of its surface); empty when KWin
// did not answer.
QJsonObject kwinState()
{
    return runKWinScript(QStringLiteral(R"(
function rect(r) { return { x: r.x, y: r.y, width: r.width, height: r.height }; }
const state = { screen: { x: 0, y: 0, width: workspace.displayWidth, height: workspace.displayHeight }, windows: [] };
const windows = workspace.clientList();
for (let i = 0; i < windows.length; ++i) {
    const window = rect(windows[i].bufferGeometry);
    window.caption = windows[i].caption;
    state.windows.push(window);
}
report(state);
)"));
}

// Places the windows captioned `left` and `right` at the left edge and the middle of the screen,
// 40 pixels below its top, without a decoration and at most half the screen wide, so that they
// never overlap, whatever KWin's own placement and decoration (which differ from machine to
// machine) would do. Returns how many windows it placed, -1 when KWin did not answer.
int placeKWinWindows(const QString& left, const QString& right)
{
    const QJsonObject placed = runKWinScript(QStringLiteral(R"(
const half = Math.floor(workspace.displayWidth / 2);
const windows = workspace.clientList();
let placed = 0;
for (let i = 0; i < windows.length; ++i) {
    const w = windows[i];
    const inLeft = w.caption === "%1";
    if (!inLeft && w.caption !== "%2")
        continue;
    w.noBorder = true;
    const g = w.frameGeometry;
    w.frameGeometry = { x: inLeft ? 0 : half, y: 40, width: Math.min(g.width, half), height: g.height };
    ++placed;
}
report({ placed: placed });
)")
                                                     .arg(left, right));
    return placed.value(QStringLiteral("placed")).toInt(-1);
}

// A picture from KWin's screenshot interface: it writes the pixels into a pipe and describes
// them in its reply.
QImage kwinScreenshot(const QString& output)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    // Every copy of the write end must be closed before the end of the pixels can be seen: the
    // descriptor the call took lives only inside this block.
    const QDBusMessage reply = [&] {
        const QVariantMap options { { QStringLiteral("include-cursor"), false } };
        const QVariant pipe = QVariant::fromValue(QDBusUnixFileDescriptor(fds[1]));
        close(fds[1]);
        const QString screenshots = QStringLiteral("/org/kde/KWin/ScreenShot2");
        const QString interface = QStringLiteral("org.kde.KWin.ScreenShot2");
        return output.isEmpty()
            ? callKWin(screenshots, interface, QStringLiteral("CaptureWorkspace"), { options, pipe }, interface)
            : callKWin(screenshots, interface, QStringLiteral("CaptureScreen"), { output, options, pipe }, interface);
    }();
    QByteArray pixels;
    pollfd readable { fds[0], POLLIN, 0 };
    char chunk[65536];
    while (poll(&readable, 1, 5000) > 0) {
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        pixels.append(chunk, got);
    }
    close(fds[0]);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    const QVariantMap described = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
    const int width = described.value(QStringLiteral("width")).toInt();
    const int height = described.value(QStringLiteral("height")).toInt();
    const int stride = described.value(QStringLiteral("stride")).toInt();
    const auto format = static_cast<QImage::Format>(described.value(QStringLiteral("format")).toInt());
    if (width <= 0 || height <= 0 || pixels.size() < qsizetype(stride) * height)
        return {};
    const QImage image(reinterpret_cast<const uchar*>(pixels.constData()), width, height, stride, format);
    return image.convertToFormat(QImage::Format_RGB32);
}

// What the compositor shows on one output (all of them when `output` is empty), in its pixels.
QImage grab(const QString& output = {})
{
    if (compositor() == Compositor::kwin)
        return kwinScreenshot(output);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("grab.png"));
    QStringList arguments;
    if (!output.isEmpty())
        arguments << QStringLiteral("-o") << output;
    if (run(QStringLiteral("grim"), arguments << file).exitCode != 0)
        return {};
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// Keeps a picture among the artifacts; the names of KWin's start with "kwin-", so that the runs
// on both compositors keep theirs.
QString keep(const QImage& image, const QString& name)
{
    return ds::saveArtifact(image, compositor() == Compositor::kwin ? QStringLiteral("kwin-") + name : name);
}

// The first node of the tree whose name is `name`, searched depth first; its rect is in layout
// coordinates.
std::optional<QRect> windowRect(const QJsonObject& node, const QString& name)
{
    if (node.value(QStringLiteral("name")).toString() == name && node.value(QStringLiteral("pid")).toInt() > 0)
        return rectOf(node.value(QStringLiteral("rect")).toObject());
    for (const char* children : { "nodes", "floating_nodes" })
        for (const QJsonValue child : node.value(QLatin1String(children)).toArray())
            if (std::optional<QRect> found = windowRect(child.toObject(), name))
                return found;
    return std::nullopt;
}

// Where the window titled `name` shows its content, in layout coordinates.
std::optional<QRect> windowRect(const QString& name)
{
    if (compositor() == Compositor::sway)
        return windowRect(swayQuery("get_tree").object(), name);
    for (const QJsonValue window : kwinState().value(QStringLiteral("windows")).toArray())
        if (window.toObject().value(QStringLiteral("caption")).toString() == name)
            return rectOf(window.toObject());
    return std::nullopt;
}

// The rectangle all outputs span.
QRect layoutRect()
{
    if (compositor() == Compositor::kwin)
        return rectOf(kwinState().value(QStringLiteral("screen")).toObject());
    QRect all;
    for (const QJsonValue output : swayQuery("get_outputs").array())
        all |= rectOf(output.toObject().value(QStringLiteral("rect")).toObject());
    return all;
}

std::vector<QString> outputNames()
{
    std::vector<QString> names;
    for (const QJsonValue output : swayQuery("get_outputs").array())
        if (output.toObject().value(QStringLiteral("active")).toBool())
            names.push_back(output.toObject().value(QStringLiteral("name")).toString());
    return names;
}

enum class Part { middle, whole };

// The range of every channel over the middle quarter of `area` (a window) or over all of it
// but the square of the parked pointer at its bottom right corner (an output: its edges are
// where a badly scaled overlay leaves rows uncovered).
ds::ChannelRange rangeIn(const QImage& image, const QRect& area, Part part)
{
    if (part == Part::middle)
        return ds::channelRange(image.copy(
            QRect(area.x() + area.width() / 4, area.y() + area.height() / 4, area.width() / 2, area.height() / 2)));
    constexpr int pointer = 32;
    const ds::ChannelRange above = ds::channelRange(image.copy(area.adjusted(0, 0, 0, -pointer)));
    const ds::ChannelRange left
        = ds::channelRange(image.copy(QRect(area.left(), area.bottom() - pointer + 1, area.width() - pointer, pointer)));
    return { std::min(above.min, left.min), std::max(above.max, left.max) };
}

// Waits until every channel over `part` of `area` of `output` (all outputs when empty) lies
// within `tolerance` of `grey`.
testing::AssertionResult reads(const QRect& area, int grey, const QString& output = {}, Part part = Part::middle)
{
    ds::ChannelRange range;
    QImage last;
    const bool ok = ds::waitFor([&] {
        last = grab(output);
        if (last.isNull())
            return false;
        range = rangeIn(last, area, part);
        return range.min >= grey - tolerance && range.max <= grey + tolerance;
    });
    if (ok)
        return testing::AssertionSuccess();
    const QString kept = keep(last, QStringLiteral("wayland-failed-%1").arg(grey));
    return testing::AssertionFailure() << "(the picture: " << kept.toStdString() << ") the area " << area.x() << ',' << area.y() << ' ' << area.width() << 'x'
                                       << area.height() << " reads " << range.min << " to " << range.max
                                       << ", not " << grey << " ± " << tolerance;
}

// What white reads through premultiplied black of an opacity: the compositor blends with the
// alpha of 8 bits the overlay shows.
int throughOverlay(int below, float opacity)
{
    const long alpha = std::lround(255.0f * opacity);
    return static_cast<int>(std::lround(below * (255.0 - static_cast<double>(alpha)) / 255.0));
}

const QString waylandTitle = QStringLiteral("wayland probe");
const QString x11Title = QStringLiteral("x11 probe");

// A white X11 window and a white Wayland window side by side (sway tiles them, a KWin script
// places them apart), the Wayland one opened last and so focused.
class WaylandSession : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(environment("WAYLAND_DISPLAY").isEmpty()) << "needs the session of with-sway.sh or with-kwin.sh";
        ASSERT_NE(compositor(), Compositor::unknown) << "SOLVANE_TEST_COMPOSITOR names no compositor the test knows";
        // A failure keeps the compositor's picture; XWayland's root shows none of it.
        DesktopTest::setScreenGrab(
            [] { return grab(); }, compositor() == Compositor::kwin ? QStringLiteral("kwin-") : QString());
        ASSERT_NE(ds::connection(), nullptr) << "needs the session's XWayland";
        x11 = std::make_unique<ds::ProbeWindow>();
        x11->setWindowTitle(x11Title);
        x11->show();
        ASSERT_TRUE(ds::waitFor([&] { return windowRect(x11Title).has_value(); })) << "no X11 window";
        wayland = std::make_unique<WaylandProbe>(waylandTitle);
        ASSERT_TRUE(wayland->waitForLine(QStringLiteral("ready"))) << "the Wayland window did not come up";
        ASSERT_TRUE(wayland->waitForLine(QStringLiteral("enter"))) << "the Wayland window did not get the keyboard";
        if (compositor() == Compositor::kwin) {
            ASSERT_EQ(placeKWinWindows(x11Title, waylandTitle), 2) << "KWin's script did not place both windows";
        }
        ASSERT_TRUE(parkPointer());
        ASSERT_TRUE(ds::waitFor([&] {
            waylandArea = windowRect(waylandTitle).value_or(QRect());
            x11Area = windowRect(x11Title).value_or(QRect());
            return !waylandArea.isEmpty() && !x11Area.isEmpty() && !waylandArea.intersects(x11Area);
        })) << "the windows are not side by side";
        ASSERT_TRUE(reads(waylandArea, 255)) << "the Wayland window is not white";
        ASSERT_TRUE(reads(x11Area, 255)) << "the X11 window is not white";
    }

    // Clicks the middle of the Wayland window through whatever covers it; true when the window
    // got the press where it was aimed.
    testing::AssertionResult clickReachesWaylandWindow()
    {
        const QRect layout = layoutRect();
        const QPoint at = waylandArea.center();
        wayland->send(QStringLiteral("click %1 %2 %3 %4").arg(at.x()).arg(at.y()).arg(layout.width()).arg(layout.height()));
        std::vector<QString> before;
        if (!wayland->waitForLine(QStringLiteral("clicked"), ds::defaultTimeout, &before))
            return testing::AssertionFailure() << "the probe did not click";
        const auto press = std::find_if(
            before.begin(), before.end(), [](const QString& line) { return line.startsWith(QStringLiteral("press")); });
        if (press == before.end())
            return testing::AssertionFailure() << "the press did not reach the Wayland window";
        const QPoint local = at - waylandArea.topLeft();
        if (*press != QStringLiteral("press %1 %2").arg(local.x()).arg(local.y()))
            return testing::AssertionFailure() << "the press landed elsewhere: " << press->toStdString();
        return testing::AssertionSuccess();
    }

    // Moves the pointer to the bottom right corner of the layout, out of the pictures.
    bool parkPointer()
    {
        const QRect layout = layoutRect();
        wayland->send(QStringLiteral("park %1 %2").arg(layout.width()).arg(layout.height()));
        return wayland->waitForLine(QStringLiteral("parked")).has_value();
    }

    std::unique_ptr<ds::ProbeWindow> x11;
    std::unique_ptr<WaylandProbe> wayland;
    QRect waylandArea;
    QRect x11Area;
};

TEST_F(WaylandSession, theOverlayIsALayerSurfaceAndNoX11Window)
{
    const auto darkening = ds::sessionDarkening();
    const auto overlay = OverlayWindow::windowWithFrame(*darkening, ds::desktopFrame());
    ASSERT_TRUE(overlay);
    EXPECT_EQ(ds::overlayWindowId(*darkening), 0u) << "an XWayland overlay takes every click on sway";
    overlay->setLayerOpacity(0.5f);
    overlay->makeKeyAndOrderFront();
    EXPECT_TRUE(overlay->isOverlayVisible());
    EXPECT_TRUE(reads(waylandArea, throughOverlay(255, 0.5f)));
}

struct OpacityCase {
    float opacity;
    const char* screenshot;
};

class WaylandOverlayOpacity : public WaylandSession, public testing::WithParamInterface<OpacityCase> {};

TEST_P(WaylandOverlayOpacity, darkensWaylandAndX11WindowsAlike)
{
    const OpacityCase c = GetParam();
    const auto darkening = ds::sessionDarkening();
    const auto overlay = OverlayWindow::windowWithFrame(*darkening, ds::desktopFrame());
    ASSERT_TRUE(overlay);
    overlay->makeKeyAndOrderFront();
    overlay->setLayerOpacity(c.opacity);
    EXPECT_TRUE(reads(waylandArea, throughOverlay(255, c.opacity)));
    EXPECT_TRUE(reads(x11Area, throughOverlay(255, c.opacity)));
    if (c.screenshot)
        keep(grab(), QString::fromLatin1(c.screenshot));

    overlay->orderOut();
    EXPECT_FALSE(overlay->isOverlayVisible());
    EXPECT_TRUE(reads(waylandArea, 255)) << "ordered out, it still darkens";
    // Changed while out, shown with the new opacity.
    overlay->setLayerOpacity(c.opacity / 2.0f);
    overlay->makeKeyAndOrderFront();
    EXPECT_TRUE(reads(x11Area, throughOverlay(255, c.opacity / 2.0f)));
}

INSTANTIATE_TEST_SUITE_P(Levels, WaylandOverlayOpacity,
    testing::Values(OpacityCase { 0.5f, "wayland-overlay-0.5" }, OpacityCase { 0.2f, nullptr },
        OpacityCase { 0.85f, nullptr }));

TEST_F(WaylandSession, clicksGoThroughTheOverlayToTheWaylandWindow)
{
    ASSERT_TRUE(clickReachesWaylandWindow()) << "without the overlay";
    const auto darkening = ds::sessionDarkening();
    const auto overlay = OverlayWindow::windowWithFrame(*darkening, ds::desktopFrame());
    ASSERT_TRUE(overlay);
    overlay->setLayerOpacity(0.5f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(reads(waylandArea, throughOverlay(255, 0.5f)));
    EXPECT_TRUE(clickReachesWaylandWindow()) << "with the overlay up";
    overlay->setLayerOpacity(0.7f);
    ASSERT_TRUE(reads(waylandArea, throughOverlay(255, 0.7f)));
    EXPECT_TRUE(clickReachesWaylandWindow()) << "after an opacity change";
}

TEST_F(WaylandSession, theFocusedWindowKeepsTheKeyboard)
{
    const auto darkening = ds::sessionDarkening();
    const auto overlay = OverlayWindow::windowWithFrame(*darkening, ds::desktopFrame());
    ASSERT_TRUE(overlay);
    overlay->setLayerOpacity(0.5f);
    overlay->makeKeyAndOrderFront();
    ASSERT_TRUE(reads(waylandArea, throughOverlay(255, 0.5f)));
    EXPECT_FALSE(wayland->waitForLine(QStringLiteral("leave"), ds::negativeWait)) << "when the overlay appeared";
    overlay->setLayerOpacity(0.3f);
    ASSERT_TRUE(reads(waylandArea, throughOverlay(255, 0.3f)));
    EXPECT_FALSE(wayland->waitForLine(QStringLiteral("leave"), ds::negativeWait)) << "after a level change";
}

// An output added while the overlay is up gets a surface; one disabled loses it (its global
// goes) and one enabled again gets a new one.
TEST_F(WaylandSession, outputsThatComeAndGoAreCovered)
{
    ASSERT_EQ(compositor(), Compositor::sway) << "only sway makes outputs on request";
    const auto darkening = ds::sessionDarkening();
    const auto overlay = OverlayWindow::windowWithFrame(*darkening, ds::desktopFrame());
    ASSERT_TRUE(overlay);
    overlay->setLayerOpacity(0.5f);
    overlay->makeKeyAndOrderFront();
    const std::vector<QString> before = outputNames();
    ASSERT_TRUE(swayCommand(QStringLiteral("create_output")));
    QString added;
    ASSERT_TRUE(ds::waitFor([&] {
        for (const QString& name : outputNames())
            if (std::find(before.begin(), before.end(), name) == before.end())
                added = name;
        return !added.isEmpty();
    })) << "sway made no output";
    ASSERT_TRUE(parkPointer());
    const QRect whole(0, 0, 1920, 1080); // a new headless output's size
    EXPECT_TRUE(reads(whole, throughOverlay(background, 0.5f), added, Part::whole))
        << "the new output " << added.toStdString();
    keep(grab(added), QStringLiteral("wayland-overlay-new-output"));

    ASSERT_TRUE(swayCommand(QStringLiteral("output %1 disable").arg(added)));
    ASSERT_TRUE(swayCommand(QStringLiteral("output %1 enable").arg(added)));
    EXPECT_TRUE(reads(whole, throughOverlay(background, 0.5f), added, Part::whole)) << "enabled again";
    EXPECT_TRUE(reads(waylandArea, throughOverlay(255, 0.5f))) << "the first output";
    EXPECT_TRUE(clickReachesWaylandWindow());
}

// Where the compositor has no layer shell (GNOME), the darkening is an X11 window on XWayland.
// XWayland gives an output the mode of the CVT formula, whose width is a multiple of 8: a
// 1900-pixel-wide output has a mode (and so a Qt screen) 1896 pixels wide, while the X screen
// spans all 1900. The window covers the output to its last column all the same.
TEST(XWaylandWindow, coversTheColumnsOfAnOutputBeyondItsNarrowerMode)
{
    ASSERT_EQ(compositor(), Compositor::sway) << "only sway sets an output's mode on request";
    // The rightmost output, whose right edge is the desktop's, gets the mode (and back after).
    QString name;
    QRect before;
    for (const QJsonValue output : swayQuery("get_outputs").array()) {
        const QRect rect = rectOf(output.toObject().value(QStringLiteral("rect")).toObject());
        if (output.toObject().value(QStringLiteral("active")).toBool() && (name.isEmpty() || rect.x() > before.x())) {
            name = output.toObject().value(QStringLiteral("name")).toString();
            before = rect;
        }
    }
    ASSERT_FALSE(name.isEmpty()) << "sway has no output";
    struct ModeBack {
        QString command;
        ~ModeBack() { swayCommand(command); }
    } modeBack { QStringLiteral("output %1 mode %2x%3").arg(name).arg(before.width()).arg(before.height()) };
    ASSERT_TRUE(swayCommand(QStringLiteral("output %1 mode 1900x1200").arg(name)));
    const QRect output(before.topLeft(), QSize(1900, 1200));
    ASSERT_TRUE(ds::waitFor([&] {
        return ds::desktopFrame().bottom() >= output.y() + 1200 && ds::desktopFrame().right() <= output.x() + 1900;
    })) << "Qt did not see the new mode: the desktop is " << ds::desktopFrame().width() << " wide";
    const std::unique_ptr<Darkening> darkening = makeSessionDarkening(ds::connection(), nullptr);
    ASSERT_NE(ds::overlayWindowId(*darkening), 0u);
    const auto overlay = OverlayWindow::windowWithFrame(*darkening, ds::desktopFrame());
    overlay->setLayerOpacity(0.5f);
    overlay->makeKeyAndOrderFront();
    // The background, 192, through the overlay; the pointer is parked at the bottom right.
    EXPECT_TRUE(reads(QRect(output.right() - 19, output.y(), 20, 1200), throughOverlay(192, 0.5f), QString(), Part::whole))
        << "Qt's screen is " << ds::desktopFrame().width() << " wide";
    keep(grab(), QStringLiteral("xwayland-window-1900"));
    overlay->orderOut();
}

// The program as users start it on a Wayland session: on XWayland, at the stored level 0.5.
TEST_F(WaylandSession, theProgramDimsWithoutTakingInput)
{
    const QString configDir = environment("XDG_CONFIG_HOME") + QStringLiteral("/Solvane");
    ASSERT_TRUE(QDir().mkpath(configDir));
    QFile preferences(configDir + QStringLiteral("/Solvane.conf"));
    ASSERT_TRUE(preferences.open(QIODevice::WriteOnly | QIODevice::Truncate));
    preferences.write("[General]\nlastBrightness=0.5\n");
    preferences.close();

    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QStringLiteral(SOLVANE_BINARY), QStringList());
    ASSERT_TRUE(program.waitForStarted(5000));
    // The level 0.5 reads 140 on white, whatever the backend.
    EXPECT_TRUE(reads(waylandArea, 140));
    EXPECT_TRUE(reads(x11Area, 140));
    keep(grab(), QStringLiteral("wayland-program-0.5"));
    // Before the click, which takes the lines up to its answer.
    EXPECT_FALSE(wayland->waitForLine(QStringLiteral("leave"), ds::negativeWait)) << "when the overlay appeared";
    EXPECT_TRUE(clickReachesWaylandWindow());
    EXPECT_FALSE(wayland->waitForLine(QStringLiteral("leave"), ds::negativeWait));
    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished();
    }
}

} // namespace

#include "test_wayland_overlay.moc"
