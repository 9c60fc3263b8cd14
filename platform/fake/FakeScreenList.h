#pragma once

#include "ScreenList.h"

#include <map>

// Screens given by the test.
class FakeScreenList final : public ScreenList {
public:
    std::optional<QRectF> mainFrame;
    QList<QRectF> frames;

    std::optional<QRectF> mainScreenFrame() const override { return mainFrame; }
    QList<QRectF> screenFrames() const override { return frames; }
    void onScreensChanged(std::function<void()> handler) override { changed = std::move(handler); }

    // The screens that show a monitor's EDID, whatever its connector; others by the connector.
    std::map<std::vector<std::uint8_t>, QString> edidScreens;
    QString screenShowing(const std::string& connector, const std::vector<std::uint8_t>& edid) const override
    {
        const auto shown = edidScreens.find(edid);
        return shown != edidScreens.end() ? shown->second : ScreenList::screenShowing(connector, edid);
    }

    // What the platform would call after a change of `frames` or `mainFrame`.
    std::function<void()> changed;
    void announceChange() const
    {
        if (changed)
            changed();
    }
};
