// The level display's layer surface against a compositor of our own that records every request
// and judges it as wlroots does (FakeCompositor): on the overlay layer, no keyboard, an empty
// input region from the first commit on, anchored to the bottom edge, the picture in the
// buffer, and gone when the display goes.

#include "FakeCompositor.h"
#include "WaylandOnScreenDisplay.h"

#include <QIcon>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fw = FakeWayland;

// The protocol's own numbers.
constexpr uint32_t overlayLayer = 3;
constexpr uint32_t bottomEdge = 2;
constexpr uint32_t shmArgb8888 = 0;
constexpr int pictureHeight = 64;

class OsdProtocol : public testing::Test {
protected:
    void SetUp() override
    {
        fake = std::make_unique<fw::FakeCompositor>();
        fake->addOutput(1280, 720);
        osd = WaylandOnScreenDisplay::connectTo(fake->socketPath().c_str(), QIcon());
        ASSERT_TRUE(osd) << "no display on a compositor with the layer shell";
    }
    void TearDown() override
    {
        if (osd) {
            EXPECT_TRUE(osd->roundTrip()) << "the connection has failed";
        }
        EXPECT_EQ(fake->record().errors, std::vector<std::string> {});
        osd.reset();
        fake.reset();
    }

    // The last buffer committed to the surface, as an image; nothing when none was.
    std::optional<QImage> lastPicture()
    {
        const fw::Record record = fake->record();
        if (record.surfaces.empty())
            return std::nullopt;
        for (auto commit = record.surfaces.back().commits.rbegin(); commit != record.surfaces.back().commits.rend(); ++commit) {
            if (!commit->attached || commit->attached->kind != fw::BufferKind::shm)
                continue;
            const fw::Buffer& b = *commit->attached;
            EXPECT_EQ(b.format, shmArgb8888);
            QImage image(b.bytes.data(), b.width, b.height, b.stride, QImage::Format_ARGB32_Premultiplied);
            return image.copy();
        }
        return std::nullopt;
    }

    // The share of the bar that is filled along a row through it.
    static double barFill(const QImage& picture)
    {
        const int row = pictureHeight / 2 + 2;
        const QRgb background = picture.pixel(3, row);
        const QRgb fill = picture.pixel(64, row);
        int filled = 0;
        int total = 0;
        for (int x = 64; x < picture.width() && picture.pixel(x, row) != background; ++x) {
            ++total;
            filled += picture.pixel(x, row) == fill;
        }
        return total ? static_cast<double>(filled) / total : -1.0;
    }

    std::unique_ptr<fw::FakeCompositor> fake;
    std::unique_ptr<WaylandOnScreenDisplay> osd;
};

TEST_F(OsdProtocol, aLayerSurfaceThatTakesNoInputShowsTheLevelAndGoes)
{
    ASSERT_TRUE(osd->roundTrip());
    EXPECT_TRUE(fake->record().surfaces.empty()) << "a surface before the display was asked for";

    osd->showLevel(0.9f, 45);
    ASSERT_TRUE(osd->roundTrip());
    const fw::Record made = fake->record();
    ASSERT_EQ(made.surfaces.size(), 1u);
    const fw::LayerSurface& surface = made.surfaces.front();
    EXPECT_EQ(surface.nameSpace, "solvane-level");
    EXPECT_EQ(surface.created.layer, overlayLayer);
    ASSERT_FALSE(surface.commits.empty());
    const fw::Commit& first = surface.commits.front();
    EXPECT_FALSE(first.hasBuffer);
    ASSERT_TRUE(first.inputRegion.has_value()) << "no input region before the first commit";
    EXPECT_EQ(*first.inputRegion, std::vector<fw::RegionOp> {});
    EXPECT_EQ(first.layer.keyboardInteractivity, 0u);
    EXPECT_EQ(first.layer.anchor, bottomEdge);
    EXPECT_EQ(first.layer.width, 300u);
    EXPECT_EQ(first.layer.height, static_cast<uint32_t>(pictureHeight + WaylandOnScreenDisplay::bottomGap));
    // The compositor answers the first commit with a configure, as wlroots does; the picture
    // follows the acknowledgement.
    ASSERT_TRUE(QTest::qWaitFor([&] { return osd->roundTrip() && lastPicture().has_value(); }, 5000));
    EXPECT_TRUE(osd->isShown());
    QImage picture = *lastPicture();
    EXPECT_NEAR(barFill(picture), 0.45, 0.03);
    // The strip below the picture is clear.
    EXPECT_EQ(qAlpha(picture.pixel(150, picture.height() - 10)), 0);
    EXPECT_EQ(qAlpha(picture.pixel(150, 10)), 255);

    // Followed while up, on the same surface, still without input.
    osd->showLevel(1.5f, 75);
    ASSERT_TRUE(osd->roundTrip());
    const fw::Record record = fake->record();
    ASSERT_EQ(record.surfaces.size(), 1u);
    EXPECT_NEAR(barFill(*lastPicture()), 0.75, 0.03);
    for (const fw::Commit& commit : record.surfaces.front().commits)
        EXPECT_EQ(commit.inputRegion, std::optional<std::vector<fw::RegionOp>>(std::vector<fw::RegionOp> {}));

    // Gone by itself after its time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return osd->roundTrip() && fake->record().surfaces.front().layerDestroyed; }, 10000));
    EXPECT_TRUE(fake->record().surfaces.front().surfaceDestroyed);
    EXPECT_FALSE(osd->isShown());
}

TEST_F(OsdProtocol, hideNowTakesItDownAndAShowAfterwardsMakesAFreshSurface)
{
    osd->showLevel(0.5f, 25);
    ASSERT_TRUE(osd->roundTrip());
    osd->hideNow();
    ASSERT_TRUE(osd->roundTrip());
    ASSERT_EQ(fake->record().surfaces.size(), 1u);
    EXPECT_TRUE(fake->record().surfaces.front().layerDestroyed);
    osd->showLevel(0.6f, 30);
    ASSERT_TRUE(osd->roundTrip());
    EXPECT_EQ(fake->record().alive().size(), 1u);
}

TEST(OsdProtocolOffer, noDisplayWithoutTheLayerShell)
{
    fw::Config config;
    config.layerShell = false;
    fw::FakeCompositor fake(config);
    EXPECT_FALSE(WaylandOnScreenDisplay::connectTo(fake.socketPath().c_str(), QIcon()));
}

} // namespace
