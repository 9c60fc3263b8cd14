// The whole program on a Wayland session (with-sway.sh: sway 1.7, the program on XWayland) whose
// desktop portal takes every call and never answers, as one that the bus started and that hangs:
// the program still comes up and dims the screen at once, its stored shortcuts go to the X11
// grabs once the portal's bound has passed, and SIGTERM ends it at any moment.

#include "DesktopSupport.h"
#include "PrivateBus.h"
#include "ProgramDriver.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>

namespace ds = DesktopSupport;
namespace pd = ProgramDriver;
using namespace std::chrono_literals;

namespace {

constexpr int background = 192; // with-sway.sh's solid background, (192, 192, 192)

// org.freedesktop.portal.Desktop that takes every call and answers none.
class SilentPortal final : public QDBusVirtualObject {
public:
    explicit SilentPortal(const QString& address)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("silent-portal")))
    {
        m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), this, QDBusConnection::SubPath);
        m_registered = m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
    }
    ~SilentPortal() override { QDBusConnection::disconnectFromBus(m_bus.name()); }

    bool registered() const { return m_registered; }
    int calls() const { return m_calls; }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage&, const QDBusConnection&) override
    {
        ++m_calls;
        return true;
    }

private:
    QDBusConnection m_bus;
    bool m_registered = false;
    std::atomic<int> m_calls { 0 };
};

QImage grim()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("grab.png"));
    QProcess process;
    process.start(QStringLiteral("grim"), { file });
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return QImage(file).convertToFormat(QImage::Format_RGB32);
}

// The middle of the output reads darker than the background by at least a third of the way to
// the level's grey.
bool dimmed(const QImage& image)
{
    if (image.isNull())
        return false;
    const QRect middle(image.width() / 4, image.height() / 4, image.width() / 2, image.height() / 2);
    return ds::channelRange(image.copy(middle)).max < background - 30;
}

TEST(SilentPortal, theProgramDimsAtOnceTakesItsShortcutsAndEndsAtSigterm)
{
    ASSERT_EQ(qgetenv("SOLVANE_TEST_COMPOSITOR"), QByteArray("sway")) << "needs the session of with-sway.sh";
    PrivateBus bus;
    ASSERT_TRUE(bus.error().isEmpty()) << bus.error().toStdString();
    SilentPortal portal(bus.address());
    ASSERT_TRUE(portal.registered());
    ASSERT_FALSE(dimmed(grim())) << "the screen is dark before the program runs";
    // Level 0.5: the overlay at opacity 0.45. Control+Alt+Up and Control+Alt+Down.
    ASSERT_TRUE(pd::writeStoreWithArrowShortcuts("0.5"));

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    pd::Program program;
    QElapsedTimer started;
    started.start();
    ASSERT_TRUE(program.start(QStringLiteral(SOLVANE_BINARY), {}, environment));
    QImage last;
    const bool dark = ds::waitFor([&] { return dimmed(last = grim()); }, 2s);
    const qint64 dimmedAfter = started.elapsed();
    ds::saveArtifact(last, QStringLiteral("silent-portal-dimmed"));
    ASSERT_TRUE(dark) << "not dimmed within 2 s of the start";
    std::printf("dimmed %lld ms after the start\n", static_cast<long long>(dimmedAfter));
    // The question goes out asynchronously and may leave after the first level is on screen.
    EXPECT_TRUE(ds::waitFor([&] { return portal.calls() >= 1; }, 5s)) << "the program never asked the portal";

    // The portal's bound passed, the X11 grabs hold the stored shortcuts.
    EXPECT_TRUE(ds::waitFor([] {
        (void)pd::key(QStringLiteral("ctrl+alt+Down"));
        ds::processEventsFor(200ms);
        return pd::storedLevel() < 0.5f;
    })) << "Control+Alt+Down changed nothing: stored "
        << pd::storedLevel();

    QElapsedTimer terminated;
    program.terminate();
    terminated.start();
    const std::optional<int> status = program.exitWithin(1s);
    ASSERT_TRUE(status.has_value()) << "still running 1 s after SIGTERM";
    std::printf("ended %lld ms after SIGTERM\n", static_cast<long long>(terminated.elapsed()));
    EXPECT_EQ(*status, 0);
}

} // namespace
