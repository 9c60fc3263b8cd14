// A monitor found on the I2C bus is tied to its screen by its EDID where the X driver names the
// output otherwise than the kernel names the connector: on Xorg's dummy driver, with an EDID set on
// the second output as a driver would set it (two blocks), the output is found by the monitor's
// first block, and the screen list prefers a screen of the connector's own name. Runs inside
// with-desktop.sh --xorg-dummy.

#include "DesktopSupport.h"
#include "ScreenList.h"
#include "X11Support.h"


#include <gtest/gtest.h>

#include <xcb/randr.h>


namespace ds = DesktopSupport;

namespace {

const QString second = QStringLiteral("DUMMY1");

// An EDID of two blocks whose first block differs from others' in its serial byte.
std::vector<std::uint8_t> edidWithSerial(std::uint8_t serial)
{
    std::vector<std::uint8_t> edid(256, 0);
    const std::uint8_t header[] = { 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x10, 0xac, 0x34, 0x12 };
    std::copy(std::begin(header), std::end(header), edid.begin());
    edid[12] = serial;
    edid[126] = 1; // one extension block follows
    edid[128] = 0x02;
    return edid;
}

bool setEdid(const QString& outputName, const std::vector<std::uint8_t>& edid)
{
    xcb_connection_t* c = ds::connection();
    const std::optional<ds::Output> output = ds::outputNamed(outputName);
    return output
        && X11Support::succeeded(c, xcb_randr_change_output_property_checked(c, output->id,
               X11Support::internAtom(c, "EDID"), XCB_ATOM_INTEGER, 8, XCB_PROP_MODE_REPLACE,
               static_cast<uint32_t>(edid.size()), edid.data()));
}

TEST(ScreenEdid, AMonitorsScreenIsFoundByItsEdidWhereTheConnectorNamesNoScreen)
{
    xcb_connection_t* c = X11Support::applicationConnection();
    ASSERT_NE(c, nullptr) << "needs the X server of with-desktop.sh --xorg-dummy";
    ASSERT_TRUE(ds::showTwoDummyScreens());
    const std::vector<std::uint8_t> shown = edidWithSerial(7);
    ASSERT_TRUE(setEdid(second, shown));

    const std::vector<std::uint8_t> firstBlock(shown.begin(), shown.begin() + 128);
    const std::vector<std::uint8_t> other = edidWithSerial(8);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> edid;
        std::string output;
    } cases[] = {
        { "the first block alone, as libddcutil gives it", firstBlock, "DUMMY1" },
        { "both blocks", shown, "DUMMY1" },
        { "another monitor's EDID", other, "" },
        { "less than a block", std::vector<std::uint8_t>(shown.begin(), shown.begin() + 127), "" },
        { "no EDID", {}, "" },
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(X11Support::outputShowingEdid(c, test.edid), test.output);
    }
    EXPECT_EQ(X11Support::outputShowingEdid(nullptr, firstBlock), "");

    const QtScreenList screens([c](const std::vector<std::uint8_t>& edid) {
        return QString::fromStdString(X11Support::outputShowingEdid(c, edid));
    });
    EXPECT_EQ(screens.screenShowing("card0-DP-1", firstBlock), second) << "found by its EDID";
    EXPECT_EQ(screens.screenShowing("card0-DUMMY0", firstBlock), QStringLiteral("DUMMY0"))
        << "a screen of the connector's own name comes first";
    EXPECT_EQ(screens.screenShowing("card0-DP-1", other), QStringLiteral("DP-1"))
        << "neither: the connector's name, for a screen that may come later";
    EXPECT_EQ(screens.screenShowing("", {}), QString());

    (void)ds::xrandr({ QStringLiteral("--output"), second, QStringLiteral("--off") });
}

} // namespace
