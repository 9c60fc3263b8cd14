// The layer-shell overlay against a compositor of our own that records every request and judges
// it as wlroots does (FakeCompositor): what the overlay asks for, in which order, with which
// serials and pixels. On sway these show only through the picture, and sway 1.7 offers no
// single-pixel buffers at all.

#include "FakeCompositor.h"
#include "WaylandLayerOverlay.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace FakeWayland {

void PrintTo(const RegionOp& op, std::ostream* out)
{
    *out << (op.add ? "add " : "subtract ") << op.rect.x << ',' << op.rect.y << ' ' << op.rect.width << 'x'
         << op.rect.height;
}

} // namespace FakeWayland

namespace {

namespace fw = FakeWayland;

// The protocol's own numbers, not the overlay's names for them.
constexpr uint32_t overlayLayer = 3;
constexpr uint32_t allFourEdges = 1 | 2 | 4 | 8;
constexpr uint32_t shmArgb8888 = 0;

const std::pair<int32_t, int32_t> outputSizes[] = { { 1280, 720 }, { 1920, 1080 }, { 1024, 768 } };

class LayerProtocol : public testing::Test {
protected:
    void SetUp() override { QCoreApplication::setApplicationName(QStringLiteral("Solvane")); }

    void TearDown() override
    {
        if (overlay) {
            EXPECT_TRUE(overlay->roundTrip()) << "the connection has failed";
        }
        if (fake) {
            EXPECT_EQ(fake->record().errors, std::vector<std::string> {});
        }
        overlay.reset();
        fake.reset();
    }

    void startCompositor(int outputs, fw::Config config = {})
    {
        fake = std::make_unique<fw::FakeCompositor>(config);
        for (int i = 0; i < outputs; ++i)
            fake->addOutput(outputSizes[static_cast<std::size_t>(i)].first, outputSizes[static_cast<std::size_t>(i)].second);
    }

    void start(int outputs, fw::Config config = {})
    {
        startCompositor(outputs, config);
        // Long enough that no change goes out unpaced while a loaded machine runs the test.
        overlay = WaylandLayerOverlay::connectTo(fake->socketPath().c_str(), std::chrono::seconds(30));
        ASSERT_TRUE(overlay) << "no overlay on a compositor that offers everything it needs";
    }

    // Until the compositor has handled all the overlay sent and the overlay all the answers: a
    // configure is answered with an ack and a commit, and a closed surface is made again from
    // the event loop.
    void settle()
    {
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            ASSERT_TRUE(overlay->roundTrip()) << "the connection has failed";
        }
    }

    std::unique_ptr<fw::FakeCompositor> fake;
    std::unique_ptr<WaylandLayerOverlay> overlay;
};

// The state every overlay surface has from its first commit on.
void expectClickThroughOverlay(const fw::LayerSurface& surface)
{
    EXPECT_EQ(surface.created.layer, overlayLayer);
    EXPECT_EQ(surface.nameSpace, "solvane-overlay");
    ASSERT_FALSE(surface.commits.empty());
    const fw::Commit& first = surface.commits.front();
    EXPECT_EQ(first.layer.layer, overlayLayer);
    EXPECT_EQ(first.layer.anchor, allFourEdges);
    EXPECT_EQ(first.layer.exclusiveZone, -1);
    EXPECT_EQ(first.layer.keyboardInteractivity, 0u);
    EXPECT_EQ(first.layer.width, 0u);
    EXPECT_EQ(first.layer.height, 0u);
    // Absent, the region would be the whole surface, and the overlay would take every click.
    ASSERT_TRUE(first.inputRegion.has_value()) << "no input region before the first commit";
    EXPECT_EQ(*first.inputRegion, std::vector<fw::RegionOp> {});
    for (const fw::Commit& commit : surface.commits)
        EXPECT_EQ(commit.inputRegion, first.inputRegion);
}

TEST_F(LayerProtocol, everyOutputGetsOneClickThroughSurfaceOnTheOverlayLayer)
{
    ASSERT_NO_FATAL_FAILURE(start(2));
    settle();
    EXPECT_TRUE(fake->record().surfaces.empty()) << "a surface before show";

    overlay->show();
    settle();
    const fw::Record record = fake->record();
    ASSERT_EQ(record.surfaces.size(), 2u);
    std::set<int> outputs;
    for (const fw::LayerSurface& surface : record.surfaces) {
        SCOPED_TRACE(testing::Message() << "the surface of output " << surface.output);
        outputs.insert(surface.output);
        expectClickThroughOverlay(surface);
    }
    EXPECT_EQ(outputs, (std::set<int> { 0, 1 }));
    EXPECT_EQ(overlay->configuredSurfaces(), 2);
}

TEST_F(LayerProtocol, aConfigureIsAcknowledgedBeforeTheNextCommitAndSizesTheViewport)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    overlay->show();
    settle();
    const uint32_t second = fake->configure(0, 800, 600);
    settle();

    const fw::Record record = fake->record();
    ASSERT_EQ(record.surfaces.size(), 1u);
    const fw::LayerSurface& surface = record.surfaces.front();
    ASSERT_EQ(surface.configures.size(), 2u);
    EXPECT_EQ(surface.configures.back(), second);
    EXPECT_EQ(surface.acks, surface.configures);
    // The first commit carries no buffer: the compositor answers it with the size.
    ASSERT_FALSE(surface.commits.empty());
    EXPECT_FALSE(surface.commits.front().attached.has_value());
    EXPECT_FALSE(surface.commits.front().hasBuffer);
    EXPECT_EQ(surface.commits.front().configuresSent, 0u);

    const std::pair<int32_t, int32_t> told[] = { outputSizes[0], { 800, 600 } };
    for (std::size_t sent = 1; sent <= 2; ++sent) {
        SCOPED_TRACE(testing::Message() << "after configure " << sent);
        const auto next = std::find_if(surface.commits.begin(), surface.commits.end(),
            [sent](const fw::Commit& commit) { return commit.configuresSent == sent; });
        ASSERT_NE(next, surface.commits.end()) << "no commit after the configure";
        EXPECT_EQ(next->lastAck, surface.configures[sent - 1]);
        ASSERT_TRUE(next->attached.has_value());
        EXPECT_NE(next->attached->kind, fw::BufferKind::none);
        EXPECT_EQ(next->destination, told[sent - 1]);
    }
}

enum class PixelPath { singlePixel, shm };

void PrintTo(PixelPath path, std::ostream* out)
{
    *out << (path == PixelPath::singlePixel ? "single-pixel buffers" : "shared memory");
}

class OverlayPixel : public LayerProtocol, public testing::WithParamInterface<PixelPath> {
protected:
    std::size_t buffersMade(const fw::Record& record) const
    {
        return record.count(GetParam() == PixelPath::singlePixel
                ? "wp_single_pixel_buffer_manager_v1.create_u32_rgba_buffer"
                : "wl_shm_pool.create_buffer");
    }

    // Premultiplied black: no colour, the alpha of the step, in every pixel.
    void expectBlack(const fw::Buffer& buffer, uint32_t step) const
    {
        if (GetParam() == PixelPath::singlePixel) {
            ASSERT_EQ(buffer.kind, fw::BufferKind::singlePixel);
            // 32-bit channels: step × 0x01010101 is exactly the 8-bit step.
            EXPECT_EQ(buffer.rgba, (std::array<uint32_t, 4> { 0, 0, 0, step * 0x01010101u }));
            return;
        }
        ASSERT_EQ(buffer.kind, fw::BufferKind::shm);
        EXPECT_EQ(buffer.format, shmArgb8888);
        ASSERT_GT(buffer.width, 0);
        ASSERT_GT(buffer.height, 0);
        ASSERT_GE(buffer.stride, buffer.width * 4);
        // ARGB8888 is little-endian: B, G, R, A in memory.
        int wrong = 0;
        for (int32_t y = 0; y < buffer.height; ++y)
            for (int32_t x = 0; x < buffer.width; ++x) {
                const uint8_t* pixel = &buffer.bytes[static_cast<std::size_t>(y * buffer.stride + x * 4)];
                wrong += pixel[0] != 0 || pixel[1] != 0 || pixel[2] != 0 || pixel[3] != step;
            }
        EXPECT_EQ(wrong, 0) << "pixels that are not (0, 0, 0, " << step << ")";
    }

    void expectShownEverywhere(const fw::Record& record, uint32_t step) const
    {
        for (const fw::LayerSurface* surface : record.alive()) {
            SCOPED_TRACE(testing::Message() << "the surface of output " << surface->output);
            ASSERT_FALSE(surface->commits.empty());
            const fw::Commit& last = surface->commits.back();
            ASSERT_TRUE(last.attached.has_value()) << "the last commit attached nothing";
            expectBlack(*last.attached, step);
            EXPECT_EQ(last.destination, outputSizes[static_cast<std::size_t>(surface->output)]);
        }
    }
};

struct OpacityStep {
    float opacity;
    uint32_t step; // of 1/255, the nearest, halfway rounded up
};

// In this order, from 0.2 (51) at show: a step equal to the one before makes no buffer.
const OpacityStep opacitySteps[] = {
    { 0.45f, 115 }, { 0.451f, 115 }, { 0.5f, 128 }, { 1.0f, 255 }, { 1.25f, 255 }, { -0.5f, 0 }, { 0.0f, 0 },
    { 0.2f, 51 },
};

TEST_P(OverlayPixel, everyOutputShowsOnePixelOfBlackAtTheStepOfTheOpacity)
{
    fw::Config config;
    config.singlePixel = GetParam() == PixelPath::singlePixel;
    ASSERT_NO_FATAL_FAILURE(start(2, config));
    overlay->setOpacity(0.2f);
    settle();
    EXPECT_EQ(buffersMade(fake->record()), 0u) << "a buffer while not shown";

    overlay->show();
    settle();
    fw::Record record = fake->record();
    ASSERT_EQ(record.alive().size(), 2u);
    EXPECT_EQ(buffersMade(record), 1u);
    expectShownEverywhere(record, 51);

    uint32_t previous = 51;
    for (const OpacityStep& each : opacitySteps) {
        SCOPED_TRACE(testing::Message() << "opacity " << each.opacity);
        const std::size_t made = buffersMade(record);
        std::vector<std::size_t> commits;
        for (const fw::LayerSurface& surface : record.surfaces)
            commits.push_back(surface.commits.size());

        overlay->setOpacity(each.opacity);
        settle();
        record = fake->record();
        const std::size_t changed = each.step != previous ? 1 : 0;
        EXPECT_EQ(buffersMade(record), made + changed);
        for (std::size_t i = 0; i < commits.size(); ++i)
            EXPECT_EQ(record.surfaces[i].commits.size(), commits[i] + changed);
        expectShownEverywhere(record, each.step);
        previous = each.step;
    }
}

// A screen darkened apart shows a pixel of its own, named as the output names itself; the
// others keep the desktop's, and a screen given back shows it again. Only a surface whose pixel
// changes is committed.
TEST_P(OverlayPixel, aScreenDarkenedApartShowsItsOwnStep)
{
    fw::Config config;
    config.singlePixel = GetParam() == PixelPath::singlePixel;
    ASSERT_NO_FATAL_FAILURE(start(2, config));
    EXPECT_TRUE(overlay->darkensScreensApart());
    overlay->setOpacity(0.2f);
    overlay->show();
    settle();
    struct Step {
        std::optional<float> desktop, second;
        bool giveBack;
        uint32_t first, own; // the steps shown on output 0 and output 1
    };
    const Step steps[] = {
        { {}, 0.5f, false, 51, 128 },
        { 0.6f, {}, false, 153, 128 },
        { {}, 1.0f, false, 153, 255 },
        { {}, {}, true, 153, 153 },
        { 0.2f, {}, false, 51, 51 },
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "to " << step.first << " and " << step.own);
        const fw::Record before = fake->record();
        if (step.desktop)
            overlay->setOpacity(*step.desktop);
        if (step.second || step.giveBack)
            overlay->setScreenOpacity(QStringLiteral("FAKE-1"), step.second);
        settle();
        const fw::Record record = fake->record();
        ASSERT_EQ(record.alive().size(), 2u);
        for (const fw::LayerSurface* surface : record.alive()) {
            SCOPED_TRACE(testing::Message() << "output " << surface->output);
            const uint32_t shown = surface->output == 0 ? step.first : step.own;
            ASSERT_FALSE(surface->commits.empty());
            ASSERT_TRUE(surface->commits.back().attached.has_value());
            expectBlack(*surface->commits.back().attached, shown);
            const auto index = static_cast<std::size_t>(surface - record.surfaces.data());
            const uint32_t was = surface->output == 0 ? (&step == steps ? 51 : (&step)[-1].first)
                                                      : (&step == steps ? 51 : (&step)[-1].own);
            EXPECT_EQ(surface->commits.size(), before.surfaces[index].commits.size() + (shown != was ? 1 : 0));
        }
    }
}

// Changes faster than the compositor draws (a drag, a few ms apart): one commit per frame it
// draws, and the newest change in the next one, so that the compositor never works through a
// queue of pixels nobody sees.
TEST_P(OverlayPixel, oneCommitPerFrameTheCompositorDraws)
{
    fw::Config config;
    config.singlePixel = GetParam() == PixelPath::singlePixel;
    config.holdFrames = true;
    ASSERT_NO_FATAL_FAILURE(start(2, config));
    overlay->setOpacity(0.2f);
    overlay->show();
    settle();
    const fw::Record shown = fake->record();
    ASSERT_EQ(shown.alive().size(), 2u);
    for (const fw::LayerSurface* surface : shown.alive())
        ASSERT_FALSE(surface->commits.empty()) << "not configured";
    fake->releaseFrames();
    settle();
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        std::vector<std::size_t> before;
        const fw::Record start = fake->record();
        for (const fw::LayerSurface* surface : start.alive())
            before.push_back(surface->commits.size());
        // 0.3, 0.4, 0.5, then 0.4, 0.5, 0.6, ...: the first goes out, the others wait.
        for (int step = 0; step < 3; ++step) {
            overlay->setOpacity(0.3f + 0.1f * static_cast<float>(frame + step));
            settle();
        }
        fw::Record record = fake->record();
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(record.alive()[i]->commits.size(), before[i] + 1) << "a commit before the frame was drawn";
        EXPECT_EQ(fake->releaseFrames(), 1) << "not one frame callback for the change";
        settle();
        record = fake->record();
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(record.alive()[i]->commits.size(), before[i] + 2);
        // The newest of the changes that waited.
        expectShownEverywhere(record, static_cast<uint32_t>(std::lround(255.0f * (0.5f + 0.1f * static_cast<float>(frame)))));
        fake->releaseFrames();
        settle();
    }
}

INSTANTIATE_TEST_SUITE_P(, OverlayPixel, testing::Values(PixelPath::singlePixel, PixelPath::shm),
    [](const testing::TestParamInfo<PixelPath>& path) {
        return path.param == PixelPath::singlePixel ? "singlePixelBuffer" : "sharedMemory";
    });

bool waitUntil(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 5000);
}

TEST_F(LayerProtocol, surfacesFollowTheOutputsAndTheCompositorUntilOrderOut)
{
    ASSERT_NO_FATAL_FAILURE(start(1));
    overlay->show();
    settle();

    const int added = fake->addOutput(outputSizes[1].first, outputSizes[1].second);
    settle();
    fw::Record record = fake->record();
    ASSERT_EQ(record.surfaces.size(), 2u);
    EXPECT_EQ(record.surfaces[1].output, added);
    expectClickThroughOverlay(record.surfaces[1]);
    ASSERT_FALSE(record.surfaces[1].commits.empty());
    EXPECT_TRUE(record.surfaces[1].commits.back().hasBuffer);
    EXPECT_EQ(overlay->configuredSurfaces(), 2);

    // The compositor closes the surface on the output, then withdraws the output.
    fake->removeOutput(0);
    settle();
    record = fake->record();
    EXPECT_TRUE(record.surfaces[0].layerDestroyed);
    EXPECT_TRUE(record.surfaces[0].surfaceDestroyed);
    EXPECT_EQ(record.outputBindings[0], 0) << "the output that went was not released";
    EXPECT_EQ(record.surfaces.size(), 2u) << "a surface was made for an output that is gone";
    EXPECT_EQ(overlay->configuredSurfaces(), 1);

    // Closed while its output stays: made again, through the event loop alone.
    fake->close(1);
    EXPECT_TRUE(waitUntil([&] {
        const fw::Record now = fake->record();
        return now.surfaces.size() == 3 && !now.surfaces[2].commits.empty() && now.surfaces[2].commits.back().hasBuffer;
    })) << "no surface shown again after closed";
    settle();
    record = fake->record();
    EXPECT_TRUE(record.surfaces[1].layerDestroyed);
    EXPECT_TRUE(record.surfaces[1].surfaceDestroyed);
    ASSERT_EQ(record.surfaces.size(), 3u);
    EXPECT_EQ(record.surfaces[2].output, added);
    expectClickThroughOverlay(record.surfaces[2]);
    EXPECT_EQ(overlay->configuredSurfaces(), 1);

    overlay->hide();
    settle();
    record = fake->record();
    EXPECT_TRUE(record.alive().empty());
    for (const fw::LayerSurface& surface : record.surfaces)
        EXPECT_TRUE(surface.surfaceDestroyed);
    EXPECT_EQ(overlay->configuredSurfaces(), 0);
    const std::vector<std::string> sent = record.requests;
    overlay->setOpacity(0.8f);
    overlay->hide();
    settle();
    EXPECT_EQ(fake->record().requests, sent) << "requests while not shown";

    // What changed meanwhile is what shows again: 0.8 is step 204.
    overlay->show();
    settle();
    record = fake->record();
    ASSERT_EQ(record.alive().size(), 1u);
    const fw::Commit& shown = record.alive().front()->commits.back();
    ASSERT_TRUE(shown.attached.has_value());
    EXPECT_EQ(shown.attached->rgba, (std::array<uint32_t, 4> { 0, 0, 0, 204 * 0x01010101u }));
}

struct Offer {
    const char* name;
    fw::Config config;
    bool usable;
};

// What the compositor offers; the overlay needs the layer shell, wl_compositor, the viewporter
// and one way of making a pixel.
const Offer offers[] = {
    { "everything", {}, true },
    { "noLayerShell", { .layerShell = false }, false },
    { "noViewporter", { .viewporter = false }, false },
    { "noWayToMakeAPixel", { .shm = false, .singlePixel = false }, false },
    { "singlePixelBuffersOnly", { .shm = false }, true },
    { "sharedMemoryOnly", { .singlePixel = false }, true },
};

void PrintTo(const Offer& offer, std::ostream* out)
{
    *out << offer.name;
}

class OverlayOffer : public LayerProtocol, public testing::WithParamInterface<Offer> { };

TEST_P(OverlayOffer, anOverlayOnlyWhereTheCompositorOffersAllItNeeds)
{
    startCompositor(1, GetParam().config);
    overlay = WaylandLayerOverlay::connectTo(fake->socketPath().c_str());
    ASSERT_EQ(overlay != nullptr, GetParam().usable);
    if (!overlay)
        return;
    overlay->show();
    settle();
    EXPECT_EQ(overlay->configuredSurfaces(), 1);
}

INSTANTIATE_TEST_SUITE_P(, OverlayOffer, testing::ValuesIn(offers),
    [](const testing::TestParamInfo<Offer>& offer) { return std::string(offer.param.name); });

TEST(LayerProtocolConnection, noOverlayWithoutACompositor)
{
    EXPECT_EQ(WaylandLayerOverlay::connectTo("/nonexistent/wayland-0"), nullptr);
}

} // namespace
