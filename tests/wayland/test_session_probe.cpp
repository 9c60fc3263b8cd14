// What the program's look at the session answers on the sessions it meets: an X server of its own
// (with-desktop.sh: Xvfb), and XWayland under sway 1.7 and KWin 5.27 (with-sway.sh, with-kwin.sh),
// both of which offer the layer shell. The test runs on Qt's xcb platform, as the program does.

#include "SessionProbe.h"
#include "X11Support.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

TEST(SessionProbe, tellsXWaylandAndTheLayerShellOfTheSession)
{
    const QByteArray compositor = qgetenv("SOLVANE_TEST_COMPOSITOR");
    const bool wayland = compositor == "sway" || compositor == "kwin";
    xcb_connection_t* x = X11Support::applicationConnection();
    ASSERT_TRUE(x) << "runs on Qt's xcb platform";
    EXPECT_EQ(SessionProbe::isXWayland(x), wayland);
    const SessionProbe::Display display = SessionProbe::lookAtDisplay(x, std::chrono::milliseconds(5000));
    EXPECT_EQ(display.xwayland, wayland);
    EXPECT_EQ(display.layerShell, wayland);
}

TEST(SessionProbe, aCompositorThatIsNotThereIsNoLayerShell)
{
    qputenv("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
    QElapsedTimer looked;
    looked.start();
    EXPECT_FALSE(SessionProbe::compositorOffersLayerShell(std::chrono::milliseconds(1000)));
    EXPECT_LT(looked.elapsed(), 1000);
}

// A compositor whose socket takes the connection and never answers: the look ends at its bound
// instead of waiting for good, as a plain Wayland round trip would.
TEST(SessionProbe, aCompositorThatNeverAnswersEndsTheLookAtItsBound)
{
    QTemporaryDir dir;
    const QByteArray path = dir.filePath(QStringLiteral("wayland-silent")).toLocal8Bit();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof(address.sun_path));
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    qputenv("WAYLAND_DISPLAY", path);
    QElapsedTimer looked;
    looked.start();
    EXPECT_FALSE(SessionProbe::compositorOffersLayerShell(std::chrono::milliseconds(300)));
    EXPECT_LT(looked.elapsed(), 20000) << "the look waited on the silent compositor";
    ::close(listener);
}

} // namespace
