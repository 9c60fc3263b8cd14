// The gamma ramps darken each screen apart: on Xorg's dummy driver with two outputs side by
// side, each on a CRTC of its own, every CRTC's ramp is read back and compared bit for bit with
// the kept one scaled by the opacity its screen should show. Runs inside with-desktop.sh
// --xorg-dummy --no-compositor.

#include "DesktopSupport.h"
#include "RandrGamma.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <xcb/randr.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

namespace ds = DesktopSupport;
using namespace std::chrono_literals;

namespace {

const QString first = QStringLiteral("DUMMY0");
const QString second = QStringLiteral("DUMMY1");

// The CRTC that drives `output` now, found by the output's name; 0 when none.
uint32_t crtcOf(const QString& output)
{
    const std::optional<ds::Output> found = ds::outputNamed(output);
    return found ? found->crtc : 0;
}

std::vector<uint16_t> scaledRamp(const std::vector<uint16_t>& ramp, double opacity)
{
    std::vector<uint16_t> out;
    out.reserve(ramp.size());
    for (const uint16_t v : ramp)
        out.push_back(static_cast<uint16_t>(std::lround(static_cast<double>(v) * (1.0 - opacity))));
    return out;
}

class GammaScreens : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(ds::connection(), nullptr) << "needs the X server of with-desktop.sh --xorg-dummy";
        // The second output exists but is off at start; a mode of the first brings it up beside it.
        (void)ds::xrandr({ QStringLiteral("--addmode"), second, QStringLiteral("1280x800") });
        ASSERT_TRUE(ds::xrandr({ QStringLiteral("--output"), second, QStringLiteral("--mode"), QStringLiteral("1280x800"),
            QStringLiteral("--right-of"), first }));
        for (const QString& output : { first, second })
            ASSERT_TRUE(ds::setIdentityRamps(output));
        crtcs = { { first, crtcOf(first) }, { second, crtcOf(second) } };
        ASSERT_NE(crtcs[first], 0u);
        ASSERT_NE(crtcs[second], 0u);
        ASSERT_NE(crtcs[first], crtcs[second]);
        kept = ds::currentRamps();
        ASSERT_GE(kept.size(), 2u) << "the dummy driver gave fewer than two CRTCs with gamma";
        ASSERT_TRUE(stateDir.isValid());
        stateFile = stateDir.filePath(QStringLiteral("gamma"));
        gamma = std::make_unique<RandrGamma>(ds::connection(), ds::rootWindow(), stateFile);
        ASSERT_TRUE(gamma->darkensScreensApart());
    }

    void TearDown() override
    {
        gamma.reset();
        EXPECT_TRUE(rampsAre({}, 0.0)) << "the kept ramps were not written back";
        (void)ds::xrandr({ QStringLiteral("--output"), second, QStringLiteral("--off") });
    }

    // Every CRTC holds its kept ramp scaled by its screen's opacity in `own`, `desktop` elsewhere.
    testing::AssertionResult rampsAre(const std::map<QString, double>& own, double desktop) const
    {
        const ds::Ramps read = ds::currentRamps();
        if (read.size() != kept.size())
            return testing::AssertionFailure() << read.size() << " CRTCs with gamma, not " << kept.size();
        for (size_t i = 0; i < kept.size(); ++i) {
            double opacity = desktop;
            for (const auto& [screen, o] : own)
                if (crtcs.at(screen) == kept[i].crtc)
                    opacity = o;
            if (read[i].crtc != kept[i].crtc || read[i].red != scaledRamp(kept[i].red, opacity)
                || read[i].green != scaledRamp(kept[i].green, opacity) || read[i].blue != scaledRamp(kept[i].blue, opacity))
                return testing::AssertionFailure()
                    << "CRTC " << kept[i].crtc << " is not its kept ramp scaled by " << opacity << " (top "
                    << read[i].red.back() << " of " << kept[i].red.back() << ")";
        }
        return testing::AssertionSuccess();
    }

    testing::AssertionResult showsSoon(const std::map<QString, double>& own, double desktop) const
    {
        (void)ds::waitFor([&] { return static_cast<bool>(rampsAre(own, desktop)); }, 5s);
        return rampsAre(own, desktop);
    }

    QTemporaryDir stateDir;
    QString stateFile;
    std::map<QString, uint32_t> crtcs;
    ds::Ramps kept;
    std::unique_ptr<RandrGamma> gamma;
};

// Steps a user takes: the desktop darkened, one screen apart, back to clear, to the desktop's.
TEST_F(GammaScreens, eachCrtcCarriesItsScreensOpacityOverSeveralSteps)
{
    struct Step {
        float desktop;
        std::optional<float> firstOwn, secondOwn;
    };
    const Step steps[] = {
        { 0.3f, {}, {} },
        { 0.3f, {}, 0.7f },
        { 0.3f, 0.05f, 0.7f },
        { 0.55f, 0.05f, 0.7f },
        { 0.55f, 0.05f, 0.0f },
        { 0.55f, {}, 0.0f },
        { 0.55f, {}, {} },
        { 0.0f, {}, 0.81f },
    };
    gamma->show();
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.desktop << " " << step.firstOwn.value_or(-1) << " "
                                        << step.secondOwn.value_or(-1));
        // A screen's change alone is shown too.
        if (step.desktop != gamma->opacity())
            gamma->setOpacity(step.desktop);
        gamma->setScreenOpacity(first, step.firstOwn);
        gamma->setScreenOpacity(second, step.secondOwn);
        std::map<QString, double> own;
        if (step.firstOwn)
            own[first] = static_cast<double>(*step.firstOwn);
        if (step.secondOwn)
            own[second] = static_cast<double>(*step.secondOwn);
        ASSERT_TRUE(showsSoon(own, static_cast<double>(step.desktop)));
        EXPECT_TRUE(QFile::exists(stateFile)) << "the ramps are changed without a copy for a crash";
    }
    gamma->hide();
    EXPECT_TRUE(rampsAre({}, 0.0));
    EXPECT_FALSE(QFile::exists(stateFile));
}

// Only one screen darkened, the desktop clear: the copy for a crash is written all the same,
// and what a new start recovers from it are the kept ramps on every CRTC.
TEST_F(GammaScreens, oneScreenDarkenedAloneIsSavedAndRecovered)
{
    gamma->setOpacity(0.0f);
    gamma->setScreenOpacity(second, 0.6f);
    ASSERT_TRUE(gamma->apply(0.0f));
    ASSERT_TRUE(rampsAre({ { second, 0.6 } }, 0.0));
    ASSERT_TRUE(QFile::exists(stateFile)) << "one screen darkened and no copy of its ramps";
    const QString crashed = stateFile + QStringLiteral(".crashed");
    ASSERT_TRUE(QFile::copy(stateFile, crashed));
    gamma.reset();
    // What a killed run leaves on screen.
    ds::Ramps dark;
    for (const RandrGamma::Ramps& r : kept)
        dark.push_back(RandrGamma::scaled(r, r.crtc == crtcs[second] ? 0.6f : 0.0f));
    ASSERT_TRUE(RandrGamma::writeAll(ds::connection(), dark));
    EXPECT_TRUE(RandrGamma::recover(ds::connection(), ds::rootWindow(), crashed));
    EXPECT_TRUE(rampsAre({}, 0.0));
    EXPECT_FALSE(QFile::exists(crashed));
}

} // namespace
