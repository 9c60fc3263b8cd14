// The whole program on a desktop that changes under it: no compositor (the gamma ramps darken),
// a compositor that starts later, the X server that goes away, screens that change size or come
// on late (Xorg with the dummy driver), and a window manager that raises a clicked window. Each
// suite runs in the test desktop it names; ctest runs them with their own with-desktop.sh options.
#include "DesktopSupport.h"
#include "DesktopTest.h"
#include "FakeSessionManager.h"
#include "ProgramDriver.h"
#include "RandrGamma.h"
#include "X11Support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <X11/SM/SM.h>

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>

namespace ds = DesktopSupport;
using namespace std::chrono_literals;
using ds::Ramps;

namespace {

const QRect whiteArea(100, 100, 400, 300);

using ProgramDriver::storedLevel;
using ProgramDriver::storePath;

void storeLevel(float level)
{
    ASSERT_TRUE(ProgramDriver::writeStoredLevel(level));
}

QString stateFile()
{
    return qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/solvane/gamma-")
        + qEnvironmentVariable("DISPLAY").mid(1) + QStringLiteral(".0");
}

using ds::currentRamps;

int distance(const Ramps& read, const Ramps& kept, double factor)
{
    return ds::rampDistance(read, kept, factor);
}

// The ramps at level `level` of the overlay range: scaled by 1 - 0.9 × (1 - level).
testing::AssertionResult rampsAtLevel(const Ramps& kept, double level)
{
    const double factor = level >= 1.0 ? 1.0 : 1.0 - 0.9 * (1.0 - level);
    return DesktopTest::rampsScaledBy(kept, factor, factor == 1.0 ? 0 : 1);
}

bool run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    return process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Sets the level once the program answers on the bus.
bool solvanectl(const QString& level)
{
    return ds::waitFor([] { return run(QStringLiteral(SOLVANECTL_BINARY), { QStringLiteral("get") }); })
        && run(QStringLiteral(SOLVANECTL_BINARY), { QStringLiteral("set"), level });
}

struct Solvane {
    QProcess process;
    explicit Solvane(const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(SOLVANE_BINARY), {});
    }
    ~Solvane()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(5000);
    }
    // The exit status once it has ended within `timeout`; nothing otherwise.
    std::optional<int> exitWithin(std::chrono::milliseconds timeout)
    {
        ds::waitFor([&] { return process.state() == QProcess::NotRunning; }, timeout);
        if (process.state() != QProcess::NotRunning || process.exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        return process.exitCode();
    }
    void signal(int number) const { ::kill(static_cast<pid_t>(process.processId()), number); }
};

// The program's overlay window, found by its name among the root's children; XCB_NONE if none.
xcb_window_t overlayWindow()
{
    xcb_connection_t* c = ds::connection();
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, ds::rootWindow()), nullptr), &std::free);
    if (!tree)
        return XCB_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> name(
            xcb_get_property_reply(
                c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr),
            &std::free);
        if (name && xcb_get_property_value_length(name.get()) > 0
            && QByteArray(static_cast<const char*>(xcb_get_property_value(name.get())),
                   xcb_get_property_value_length(name.get()))
                == "Solvane dimming overlay")
            return children[i];
    }
    return XCB_NONE;
}

QRect windowRect(xcb_window_t window)
{
    xcb_connection_t* c = ds::connection();
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr), &std::free);
    return geometry ? QRect(geometry->x, geometry->y, geometry->width, geometry->height) : QRect();
}

class Gamma : public testing::Test {
protected:
    void SetUp() override { keepRamps(QStringLiteral("screen")); }
    // Gives `output` the identity ramps (Xvfb starts with empty ones) and keeps what every CRTC
    // holds then.
    void keepRamps(const QString& output)
    {
        ASSERT_NE(ds::connection(), nullptr);
        ASSERT_TRUE(ds::setIdentityRamps(output))
            << "xrandr could not set the identity ramps of " << output.toStdString();
        kept = currentRamps();
        ASSERT_FALSE(kept.empty()) << "no CRTC with gamma ramps";
        QFile::remove(stateFile());
    }
    // From 0.55 up to a level of the backlight range, which writes the kept ramps back, down to
    // 0.55 again, and the end by `signal`.
    void upAndBackThenEndBy(Solvane& solvane, int signal) const
    {
        ASSERT_TRUE(solvanectl(QStringLiteral("1.5")));
        ASSERT_TRUE(rampsAtLevel(kept, 1.5));
        EXPECT_FALSE(QFile::exists(stateFile()));
        ASSERT_TRUE(solvanectl(QStringLiteral("0.55")));
        ASSERT_TRUE(rampsAtLevel(kept, 0.55));
        solvane.signal(signal);
        EXPECT_EQ(solvane.exitWithin(ds::defaultTimeout), std::optional<int>(0));
        expectRestoredWithLevel(0.55f);
    }
    // After the program has ended: the kept ramps are back, the state file is gone and the
    // level is stored.
    void expectRestoredWithLevel(float level) const
    {
        EXPECT_EQ(distance(currentRamps(), kept, 1.0), 0) << "the ramps were left dark";
        EXPECT_FALSE(QFile::exists(stateFile()));
        EXPECT_EQ(storedLevel(), level);
    }
    Ramps kept;
};

// Level 0.55 darkens the ramps; 1.5 writes the kept ones back; every way to end restores them
// and leaves the level stored.
TEST_F(Gamma, levelsDarkenTheRampsAndEveryEndWritesThemBack)
{
    const std::pair<int, const char*> ends[] = { { SIGTERM, "SIGTERM" }, { SIGINT, "SIGINT" }, { SIGHUP, "SIGHUP" } };
    for (const auto& [number, name] : ends) {
        SCOPED_TRACE(name);
        storeLevel(0.55f);
        Solvane solvane;
        ASSERT_TRUE(rampsAtLevel(kept, 0.55));
        EXPECT_TRUE(QFile::exists(stateFile()));
        ASSERT_NO_FATAL_FAILURE(upAndBackThenEndBy(solvane, number));
    }
}

TEST_F(Gamma, aStartAfterAKilledRunWritesTheKeptRampsBackFirst)
{
    storeLevel(0.55f);
    {
        Solvane solvane;
        ASSERT_TRUE(rampsAtLevel(kept, 0.55));
        solvane.signal(SIGKILL);
        ASSERT_TRUE(ds::waitFor([&] { return solvane.process.state() == QProcess::NotRunning; }));
    }
    EXPECT_TRUE(QFile::exists(stateFile()));
    EXPECT_GT(distance(currentRamps(), kept, 1.0), 1000) << "the killed run left no dark ramps to recover from";
    // The new run dims from the saved ramps, not from the dark ones it finds: once, not twice.
    Solvane again;
    ASSERT_TRUE(rampsAtLevel(kept, 0.55));
    ASSERT_TRUE(solvanectl(QStringLiteral("1.5")));
    EXPECT_TRUE(rampsAtLevel(kept, 1.5));
}

// Without a private folder for the ramps' crash copy the ramps are never darkened (a crash would
// leave them dark for good), and without a compositor nothing can darken: the program says so
// once, with the reason, and goes on.
TEST_F(Gamma, withoutAPrivateFolderNothingDarkensAndTheProgramSaysSoOnce)
{
    QTemporaryDir runtime;
    QTemporaryDir temporary;
    ASSERT_TRUE(runtime.isValid() && temporary.isValid());
    // Both places are taken by another user.
    for (const QString& folder : { runtime.filePath(QStringLiteral("solvane")),
             temporary.filePath(QStringLiteral("solvane-%1").arg(geteuid())) }) {
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(chown(QFile::encodeName(folder).constData(), 65534, 65534), 0) << "the test needs root";
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    environment.insert(QStringLiteral("TMPDIR"), temporary.path());
    storeLevel(0.5f);
    QProcess solvane;
    solvane.setProcessEnvironment(environment);
    solvane.setProcessChannelMode(QProcess::SeparateChannels);
    solvane.start(QStringLiteral(SOLVANE_BINARY), {});
    ASSERT_TRUE(solvane.waitForStarted());
    QByteArray errors;
    const QByteArray told = "Solvane cannot darken the screen";
    EXPECT_TRUE(ds::waitFor([&] {
        errors += solvane.readAllStandardError();
        return errors.contains(told);
    })) << errors.toStdString();
    EXPECT_TRUE(errors.contains("another user")) << "the reason is missing: " << errors.toStdString();
    EXPECT_EQ(distance(currentRamps(), kept, 1.0), 0) << "the ramps were darkened without a copy to bring them back";
    ASSERT_TRUE(solvanectl(QStringLiteral("0.3")));
    ds::processEventsFor(4s);
    errors += solvane.readAllStandardError();
    EXPECT_EQ(errors.count(told), 1) << errors.toStdString();
    solvane.terminate();
    EXPECT_TRUE(solvane.waitForFinished(5000));
}

TEST_F(Gamma, aCompositorStartedLaterDimsTheScreenWithoutALevelChange)
{
    auto white = ds::openWhiteWindow(whiteArea);
    ASSERT_TRUE(white);
    storeLevel(0.5f);
    Solvane solvane;
    ASSERT_TRUE(rampsAtLevel(kept, 0.5));
    ds::processEventsFor(5s);
    ASSERT_TRUE(DesktopTest::areaReads(whiteArea, 255)) << "the window came up without a compositor";

    QProcess picom;
    picom.setProcessChannelMode(QProcess::ForwardedChannels);
    picom.start(QStringLiteral("picom"),
        { QStringLiteral("--backend"), QStringLiteral("xrender"), QStringLiteral("--config"),
            QStringLiteral("/dev/null") });
    ASSERT_TRUE(picom.waitForStarted());
    ASSERT_TRUE(ds::waitFor([] { return X11Support::compositorSelectionOwner(ds::connection()) != XCB_NONE; }))
        << "picom did not take the compositing-manager selection";
    // How soon the compositor draws the overlay is the machine's figure (printed), not the test's.
    QElapsedTimer sinceCompositor;
    sinceCompositor.start();
    const ds::ChannelRange range = ds::waitForGrey(whiteArea, 140, 3);
    EXPECT_TRUE(range.min >= 137 && range.max <= 143)
        << "once the compositor runs the area reads " << range.min << " to " << range.max;
    std::fprintf(stderr, "the overlay showed through the compositor %lld ms after it took the selection\n",
        static_cast<long long>(sinceCompositor.elapsed()));
    EXPECT_TRUE(rampsAtLevel(kept, 1.0)) << "the ramps stayed dark under the overlay";
    picom.terminate();
    picom.waitForFinished(5000);
}

// A termination signal while the program starts: it ends as Quit does, with status 0, the kept
// ramps back and the level stored, whether the signal comes as soon as the program catches it or
// just as the first level has darkened the ramps; and within a second when the start is held by a
// session bus that never answers.
class StartUp : public Gamma {
protected:
    // Whether `pid` has a handler for `signal` in place (its caught-signals mask).
    static bool catches(qint64 pid, int signal)
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("SigCgt:"))
                return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signal - 1)) & 1U;
        }
        return false;
    }
};

TEST_F(StartUp, aSignalDuringTheStartEndsTheProgramAsQuitDoes)
{
    enum class Moment { caught, firstLevelApplied };
    for (const auto& [number, name] : { std::pair { SIGTERM, "SIGTERM" }, std::pair { SIGINT, "SIGINT" },
             std::pair { SIGHUP, "SIGHUP" } }) {
        for (const Moment moment : { Moment::caught, Moment::firstLevelApplied }) {
            SCOPED_TRACE(std::string(name) + (moment == Moment::caught ? " once caught" : " at the first level"));
            storeLevel(0.55f);
            Solvane solvane;
            const qint64 pid = solvane.process.processId();
            if (moment == Moment::caught) {
                ASSERT_TRUE(ds::waitFor([&, signal = number] { return catches(pid, signal); }, 20s)) << "the program never catches it";
            } else {
                ASSERT_TRUE(ds::waitFor([&] { return distance(currentRamps(), kept, 1.0) > 1000; }, 20s))
                    << "the first level did not darken the ramps";
            }
            QElapsedTimer clock;
            clock.start();
            solvane.signal(number);
            EXPECT_EQ(solvane.exitWithin(ds::defaultTimeout), std::optional<int>(0));
            std::fprintf(stderr, "%s: the program ended %lld ms after the signal\n", name,
                static_cast<long long>(clock.elapsed()));
            expectRestoredWithLevel(0.55f);
        }
    }
}

// A session bus of the test's own, which it may stop: stopped, it still takes connections (the
// kernel queues them) and answers none.
struct TestBus {
    QTemporaryDir scratch;
    QString address;
    QProcess daemon;
    TestBus()
    {
        address = QStringLiteral("unix:path=") + scratch.filePath(QStringLiteral("bus"));
        daemon.setProcessChannelMode(QProcess::ForwardedChannels);
        daemon.start(QStringLiteral("dbus-daemon"), { QStringLiteral("--session"), QStringLiteral("--nofork"),
            QStringLiteral("--nopidfile"), QStringLiteral("--address=") + address });
    }
    ~TestBus()
    {
        go();
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    bool up() { return daemon.waitForStarted() && ds::waitFor([&] { return QFile::exists(scratch.filePath(QStringLiteral("bus"))); }); }
    void stop() const { ::kill(static_cast<pid_t>(daemon.processId()), SIGSTOP); }
    void go() const { ::kill(static_cast<pid_t>(daemon.processId()), SIGCONT); }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        return environment;
    }
    // Whether a Solvane answers solvanectl get on this bus.
    bool solvaneAnswers() const
    {
        QProcess get;
        get.setProcessEnvironment(environment());
        get.start(QStringLiteral(SOLVANECTL_BINARY), { QStringLiteral("get") });
        return get.waitForFinished(20000) && get.exitStatus() == QProcess::NormalExit && get.exitCode() == 0;
    }
};

TEST_F(StartUp, aSignalEndsAStartHeldByABusThatNeverAnswers)
{
    TestBus bus;
    ASSERT_TRUE(bus.up());
    bus.stop();
    for (const auto& [number, name] : { std::pair { SIGTERM, "SIGTERM" }, std::pair { SIGINT, "SIGINT" },
             std::pair { SIGHUP, "SIGHUP" } }) {
        SCOPED_TRACE(name);
        storeLevel(0.55f);
        Solvane solvane(bus.environment());
        const qint64 pid = solvane.process.processId();
        ASSERT_TRUE(ds::waitFor([&, signal = number] { return catches(pid, signal); }, 20s)) << "the program never catches it";
        // Long enough to be waiting on the bus.
        ds::processEventsFor(500ms);
        ASSERT_EQ(solvane.process.state(), QProcess::Running) << "the program did not wait for the bus";
        QElapsedTimer clock;
        clock.start();
        solvane.signal(number);
        EXPECT_EQ(solvane.exitWithin(ds::defaultTimeout), std::optional<int>(0));
        std::fprintf(stderr, "%s: the program ended %lld ms after the signal\n", name,
            static_cast<long long>(clock.elapsed()));
        EXPECT_EQ(storedLevel(), 0.55f);
    }
}

// A session bus that never answers holds neither the start nor, once it answers, the program's
// name: the program darkens well before the bus's own 25 s would have passed, and takes its name
// when the bus comes back; where another copy held the name all along, this one ends then.
TEST_F(StartUp, aBusThatDoesNotAnswerHoldsNeitherTheStartNorTheName)
{
    for (const bool anotherCopy : { false, true }) {
        SCOPED_TRACE(anotherCopy ? "another copy runs" : "the only copy");
        TestBus bus;
        ASSERT_TRUE(bus.up());
        storeLevel(0.55f);
        std::optional<Solvane> first;
        if (anotherCopy) {
            first.emplace(bus.environment());
            ASSERT_TRUE(ds::waitFor([&] { return bus.solvaneAnswers(); }, 20s)) << "the first copy never took its name";
            ASSERT_TRUE(rampsAtLevel(kept, 0.55));
        }
        bus.stop();
        QElapsedTimer clock;
        clock.start();
        Solvane solvane(bus.environment());
        if (!anotherCopy) {
            ASSERT_TRUE(ds::waitFor([&] { return distance(currentRamps(), kept, 1.0) > 1000; }))
                << "the program did not darken within the bound of its start";
            std::fprintf(stderr, "the ramps darkened %lld ms after the start\n", static_cast<long long>(clock.elapsed()));
        }
        ds::processEventsFor(2s);
        ASSERT_EQ(solvane.process.state(), QProcess::Running);
        bus.go();
        if (anotherCopy) {
            EXPECT_EQ(solvane.exitWithin(20s), std::optional<int>(0)) << "the second copy kept running";
            EXPECT_TRUE(bus.solvaneAnswers()) << "the first copy lost its name";
            EXPECT_EQ(first->process.state(), QProcess::Running);
            first->signal(SIGTERM);
            EXPECT_EQ(first->exitWithin(ds::defaultTimeout), std::optional<int>(0));
        } else {
            EXPECT_TRUE(ds::waitFor([&] { return bus.solvaneAnswers(); }, 20s)) << "the program never took its name";
            EXPECT_TRUE(rampsAtLevel(kept, 0.55));
            solvane.signal(SIGTERM);
            EXPECT_EQ(solvane.exitWithin(ds::defaultTimeout), std::optional<int>(0));
        }
        expectRestoredWithLevel(0.55f);
    }
}

// A second start asks the running copy to show its settings; a copy that never answers holds it
// for no more than a moment.
TEST_F(StartUp, aSecondStartIsNotHeldByACopyThatDoesNotAnswer)
{
    TestBus bus;
    ASSERT_TRUE(bus.up());
    storeLevel(0.55f);
    Solvane first(bus.environment());
    ASSERT_TRUE(ds::waitFor([&] { return bus.solvaneAnswers(); }, 20s)) << "the first copy never took its name";
    first.signal(SIGSTOP);
    Solvane second(bus.environment());
    EXPECT_EQ(second.exitWithin(10s), std::optional<int>(0)) << "the second start waited on the first";
    first.signal(SIGCONT);
    first.signal(SIGTERM);
    EXPECT_EQ(first.exitWithin(ds::defaultTimeout), std::optional<int>(0));
    expectRestoredWithLevel(0.55f);
}

// With the tray of with-desktop.sh --no-compositor: Quit, clicked in the open menu while the
// ramps are dark, ends the program as a signal does.
class GammaMenu : public Gamma { };

TEST_F(GammaMenu, quitInTheMenuWritesTheKeptRampsBack)
{
    storeLevel(0.55f);
    Solvane solvane;
    ASSERT_TRUE(rampsAtLevel(kept, 0.55));
    ASSERT_TRUE(QFile::exists(stateFile()));
    ASSERT_TRUE(ds::waitFor([] { return ProgramDriver::trayIcon().has_value(); })) << "the tray icon did not appear";
    std::optional<QRect> menu;
    ASSERT_NO_FATAL_FAILURE(ProgramDriver::openMenuFromTray(&menu));
    ds::processEventsFor(100ms); // as a hand would take to get there
    ds::saveArtifact(ds::grabRoot(), QStringLiteral("gamma-menu-open"));
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(ProgramDriver::click({ menu->center().x(),
        menu->bottom() + 1 - ProgramDriver::commandFromBottom(ProgramDriver::MenuCommand::quit) }));
    EXPECT_EQ(solvane.exitWithin(ds::defaultTimeout), std::optional<int>(0));
    std::fprintf(stderr, "Quit: the program ended %lld ms after the click\n", static_cast<long long>(clock.elapsed()));
    expectRestoredWithLevel(0.55f);
}

// The end of the session: the X server goes away under the program. An X server that is no
// XWayland is the end of the session also where WAYLAND_DISPLAY is left in the environment (from
// an earlier Wayland session, say): the program does not wait for a compositor.
TEST(Session, theXServerGoingAwayEndsTheProgramWithStatusZero)
{
    for (const bool staleWaylandDisplay : { false, true }) {
        SCOPED_TRACE(staleWaylandDisplay ? "WAYLAND_DISPLAY left over" : "no WAYLAND_DISPLAY");
        QProcess xvfb;
        xvfb.setProcessChannelMode(QProcess::SeparateChannels);
        xvfb.start(QStringLiteral("Xvfb"),
            { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                QStringLiteral("-noreset") });
        ASSERT_TRUE(xvfb.waitForStarted());
        QByteArray number;
        ASSERT_TRUE(ds::waitFor([&] {
            number += xvfb.readAllStandardOutput();
            return number.contains('\n');
        })) << "the second X server did not come up";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(number.trimmed()));
        if (staleWaylandDisplay)
            environment.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-of-an-earlier-session"));
        else
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        storeLevel(0.55f);
        Solvane solvane(environment);
        ASSERT_TRUE(ds::waitFor([&] {
            return QFile::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/solvane/gamma-")
                + QString::fromLatin1(number.trimmed()) + QStringLiteral(".0"));
        })) << "the program did not dim its X server";
        xvfb.kill();
        xvfb.waitForFinished(5000);
        EXPECT_EQ(solvane.exitWithin(ds::defaultTimeout), std::optional<int>(0));
        EXPECT_EQ(storedLevel(), 0.55f);
        EXPECT_FALSE(QFile::exists(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/solvane/gamma-")
            + QString::fromLatin1(number.trimmed()) + QStringLiteral(".0")))
            << "ramps of a server that is gone were kept for the next one";
    }
}

bool xrandr(const QStringList& arguments)
{
    return run(QStringLiteral("xrandr"), arguments);
}

QStringList modeChange(QSize size)
{
    return { QStringLiteral("--output"), QStringLiteral("DUMMY0"), QStringLiteral("--mode"),
        QStringLiteral("%1x%2").arg(size.width()).arg(size.height()) };
}

QStringList sizeChange(QSize size)
{
    return { QStringLiteral("-s"), QStringLiteral("%1x%2").arg(size.width()).arg(size.height()) };
}

// Changes of the dummy output from 1024x768 with the size they give the screen; the last one
// grows it to 1920x1080.
const std::pair<QStringList, QSize> screenChanges[] = {
    { modeChange(QSize(1280, 800)), QSize(1280, 800) },
    { sizeChange(QSize(800, 600)), QSize(800, 600) },
    { sizeChange(QSize(1600, 1200)), QSize(1600, 1200) },
    { modeChange(QSize(1024, 768)), QSize(1024, 768) },
    { sizeChange(QSize(1920, 1080)), QSize(1920, 1080) },
};

// Xorg with the dummy driver (with-desktop.sh --xorg-dummy), picom running.
TEST(Screens, theOverlayCoversTheScreensAsTheyChange)
{
    ASSERT_NE(ds::connection(), nullptr);
    ASSERT_TRUE(xrandr(
        { QStringLiteral("--output"), QStringLiteral("DUMMY0"), QStringLiteral("--mode"), QStringLiteral("1024x768") }))
        << "no output DUMMY0: run with with-desktop.sh --xorg-dummy";
    // A white window where the screen will grow, below the overlay that comes later.
    const QRect grown(1500, 700, 300, 300);
    ds::ProbeWindow white;
    white.setGeometry(grown);
    white.show();
    ds::processEventsFor(300ms);
    storeLevel(0.5f);
    Solvane solvane;
    xcb_window_t overlay = XCB_NONE;
    ASSERT_TRUE(ds::waitFor([&] { return (overlay = overlayWindow()) != XCB_NONE && ds::isViewable(overlay); }));
    EXPECT_EQ(windowRect(overlay), QRect(0, 0, 1024, 768));
    // Both ways of changing it: a mode of the output (RandR 1.2) and the screen's size (1.0).
    for (const auto& [change, size] : screenChanges) {
        SCOPED_TRACE(change.join(QLatin1Char(' ')).toStdString());
        ASSERT_TRUE(xrandr(change));
        EXPECT_TRUE(ds::waitFor([&] { return windowRect(overlay) == QRect(QPoint(0, 0), size); }))
            << "the overlay is " << windowRect(overlay).width() << "x" << windowRect(overlay).height();
        EXPECT_TRUE(ds::isViewable(overlay));
    }
    // Where the screen grew, the white window reads dimmed.
    EXPECT_TRUE(DesktopTest::areaReads(grown.adjusted(20, 20, -20, -20), 140, 3));
    ds::saveArtifact(ds::grabRoot(QRect(0, 0, 1920, 1080)), QStringLiteral("screens-grown"));
}

TEST(Screens, aMonitorOffAtStartIsCoveredOnceItIsOn)
{
    ds::ProbeWindow white;
    white.setGeometry(whiteArea);
    white.show();
    ds::processEventsFor(300ms);
    ASSERT_TRUE(xrandr({ QStringLiteral("--output"), QStringLiteral("DUMMY0"), QStringLiteral("--off") }))
        << "no output DUMMY0: run with with-desktop.sh --xorg-dummy";
    storeLevel(0.5f);
    Solvane solvane;
    xcb_window_t overlay = XCB_NONE;
    ASSERT_TRUE(ds::waitFor([&] { return (overlay = overlayWindow()) != XCB_NONE; }));
    ds::processEventsFor(1s);
    ASSERT_TRUE(xrandr({ QStringLiteral("--output"), QStringLiteral("DUMMY0"), QStringLiteral("--mode"),
        QStringLiteral("1280x800") }));
    EXPECT_TRUE(ds::waitFor([&] { return windowRect(overlay) == QRect(0, 0, 1280, 800) && ds::isViewable(overlay); }))
        << "the overlay is " << windowRect(overlay).width() << "x" << windowRect(overlay).height();
    // White under the overlay at level 0.5 reads 140.
    EXPECT_TRUE(DesktopTest::areaReads(whiteArea.adjusted(20, 20, -20, -20), 140, 3));
}

// Xorg with the dummy driver and no compositor (with-desktop.sh --xorg-dummy --no-compositor):
// its sixteen CRTCs have gamma ramps of 256 entries, whatever the mode. The server keeps a
// CRTC's ramps through a mode change; a driver may also leave other ones there, which the test
// plays by writing the kept ramps back just before the change.
class ScreensGamma : public Gamma {
protected:
    void SetUp() override
    {
        ASSERT_NE(ds::connection(), nullptr);
        ASSERT_TRUE(xrandr(modeChange(QSize(1024, 768)))) << "no output DUMMY0: run with with-desktop.sh --xorg-dummy";
        keepRamps(QStringLiteral("DUMMY0"));
    }
};

TEST_F(ScreensGamma, aChangedScreenIsDarkenedAgainAndTheKeptRampsComeBack)
{
    storeLevel(0.55f);
    Solvane solvane;
    ASSERT_TRUE(rampsAtLevel(kept, 0.55));
    for (const bool resetByTheChange : { false, true }) {
        for (const auto& [change, size] : screenChanges) {
            SCOPED_TRACE(change.join(QLatin1Char(' ')).toStdString() + (resetByTheChange ? ", ramps reset" : ""));
            if (resetByTheChange) {
                ASSERT_TRUE(RandrGamma::writeAll(ds::connection(), kept));
            }
            ASSERT_TRUE(xrandr(change));
            ASSERT_TRUE(ds::waitFor([&] { return ds::desktopFrame().size() == QSizeF(size); }));
            EXPECT_TRUE(rampsAtLevel(kept, 0.55));
        }
    }
    // A level of the backlight range writes back what the user had, not a copy taken since.
    ASSERT_NO_FATAL_FAILURE(upAndBackThenEndBy(solvane, SIGTERM));
}

// openbox and xterm: a click on the terminal makes the window manager raise it; the overlay
// stays above it, and the terminal reads dimmed.
TEST(Stacking, theOverlayStaysAboveAWindowTheWindowManagerRaises)
{
    storeLevel(0.5f);
    Solvane solvane;
    xcb_window_t overlay = XCB_NONE;
    ASSERT_TRUE(ds::waitFor([&] { return (overlay = overlayWindow()) != XCB_NONE && ds::isViewable(overlay); }));
    QProcess xterm;
    xterm.start(QStringLiteral("xterm"),
        { QStringLiteral("-bg"), QStringLiteral("white"), QStringLiteral("-fg"), QStringLiteral("white"),
            QStringLiteral("-geometry"), QStringLiteral("60x20+100+100") });
    ASSERT_TRUE(xterm.waitForStarted());
    ds::ProcessResult found;
    ASSERT_TRUE(ds::waitFor([&] {
        found = ds::runXdotool({ QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"),
            QStringLiteral("xterm") });
        return found.exitCode == 0 && !found.output.trimmed().isEmpty();
    })) << "xterm did not come up";
    const QString terminal = found.output.trimmed().split(QLatin1Char('\n')).last();
    ds::ProcessResult where
        = ds::runXdotool({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), terminal });
    int x = 0;
    int y = 0;
    for (const QString& line : where.output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("X=")))
            x = line.mid(2).toInt();
        if (line.startsWith(QLatin1String("Y=")))
            y = line.mid(2).toInt();
    }
    const QRect inside(x + 40, y + 40, 100, 60);
    for (int click = 0; click < 2; ++click) {
        ASSERT_EQ(
            ds::runXdotool({ QStringLiteral("mousemove"), QString::number(inside.center().x()),
                               QString::number(inside.center().y()), QStringLiteral("click"), QStringLiteral("1") })
                .exitCode,
            0);
        ds::processEventsFor(300ms);
        EXPECT_TRUE(DesktopTest::areaReads(inside, 140, 3)) << "the raised terminal is not dimmed";
    }
    ds::saveArtifact(ds::grabRoot(), QStringLiteral("stacking-raised-terminal"));
    xterm.kill();
    xterm.waitForFinished(5000);
}

// The X session manager: our fake on libSM's server side, the program pointed at it through
// SESSION_MANAGER as a session would start it.
class SessionManager : public Gamma {
protected:
    void SetUp() override
    {
        Gamma::SetUp();
        ASSERT_TRUE(manager.listening()) << "the fake session manager cannot listen: " << manager.error().toStdString();
    }
    static QProcessEnvironment sessionEnvironment(const FakeSessionManager& manager)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("SESSION_MANAGER"), manager.address());
        // No cookie of the user's: the fake admits local clients by host.
        environment.insert(QStringLiteral("ICEAUTHORITY"), qEnvironmentVariable("XDG_RUNTIME_DIR") + "/no-iceauthority");
        return environment;
    }
    // Starts the program dimmed at 0.55 and waits until it has registered and answered the first
    // SaveYourself.
    void startDimmed(std::optional<Solvane>& solvane)
    {
        storeLevel(0.55f);
        const int saves = manager.savesDone();
        solvane.emplace(sessionEnvironment(manager));
        ASSERT_TRUE(ds::waitFor([&] { return manager.clients() == 1; }))
            << "the program did not register with the session manager";
        ASSERT_TRUE(ds::waitFor([&] { return manager.savesDone() == saves + 1; }))
            << "the first SaveYourself was not answered";
        ASSERT_TRUE(rampsAtLevel(kept, 0.55));
    }
    // The restart hint the program set last; -1 when none or not one CARD8.
    int restartHint() const
    {
        const auto hint = manager.properties().value(SmRestartStyleHint);
        if (hint.type != SmCARD8 || hint.values.size() != 1 || hint.values[0].isEmpty())
            return -1;
        return static_cast<unsigned char>(hint.values[0][0]);
    }
    FakeSessionManager manager;
};

TEST_F(SessionManager, everySaveYourselfIsAnsweredWithTheHintNeverToRestart)
{
    std::optional<Solvane> solvane;
    ASSERT_NO_FATAL_FAILURE(startDimmed(solvane));
    EXPECT_EQ(restartHint(), SmRestartNever);
    struct Save {
        int type;
        bool shutdown;
        int interactStyle;
        bool fast;
    };
    // A checkpoint, then what a logout sends: a save with shutdown, and the same in a hurry.
    for (const Save save : { Save { SmSaveLocal, false, SmInteractStyleNone, false },
             Save { SmSaveBoth, true, SmInteractStyleAny, false }, Save { SmSaveGlobal, true, SmInteractStyleErrors, true } }) {
        SCOPED_TRACE(testing::Message() << "type " << save.type << (save.shutdown ? " shutdown" : ""));
        const int before = manager.savesDone();
        manager.saveYourself(save.type, save.shutdown, save.interactStyle, save.fast);
        EXPECT_TRUE(ds::waitFor([&] { return manager.savesDone() == before + 1; }))
            << "no SaveYourselfDone: the session manager is kept waiting";
        EXPECT_TRUE(manager.lastSaveSucceeded());
        EXPECT_EQ(restartHint(), SmRestartNever);
    }
    // A save, even one before a shutdown, is no order to go: the program runs on, dimmed.
    ds::processEventsFor(ds::negativeWait);
    EXPECT_EQ(solvane->process.state(), QProcess::Running);
    EXPECT_TRUE(rampsAtLevel(kept, 0.55));
    EXPECT_TRUE(QFile::exists(stateFile()));
}

TEST_F(SessionManager, aDieEndsTheProgramAndWritesTheKeptRampsBack)
{
    // Die alone, and after the save with shutdown that comes before it at a logout.
    for (const bool savedFirst : { false, true }) {
        SCOPED_TRACE(savedFirst ? "after a shutdown save" : "Die alone");
        std::optional<Solvane> solvane;
        ASSERT_NO_FATAL_FAILURE(startDimmed(solvane));
        if (savedFirst) {
            const int saves = manager.savesDone();
            manager.saveYourself(SmSaveBoth, true, SmInteractStyleAny, false);
            ASSERT_TRUE(ds::waitFor([&] { return manager.savesDone() == saves + 1; }));
        }
        QElapsedTimer clock;
        clock.start();
        manager.die();
        EXPECT_EQ(solvane->exitWithin(ds::defaultTimeout), std::optional<int>(0));
        std::fprintf(stderr, "Die: the program ended %lld ms after it\n", static_cast<long long>(clock.elapsed()));
        expectRestoredWithLevel(0.55f);
        EXPECT_TRUE(ds::waitFor([&] { return manager.clients() == 0; })) << "the connection outlived the program";
    }
}

} // namespace
