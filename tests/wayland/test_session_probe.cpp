// What the program's look at the session answers on the sessions it meets: an X server of its own
// (with-desktop.sh: Xvfb), and XWayland under sway 1.7 and KWin 5.27 (with-sway.sh, with-kwin.sh),
// both of which offer the layer shell. The test runs on Qt's xcb platform, as the program does.

#include "SessionProbe.h"
#include "X11Support.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <chrono>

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

} // namespace
