#pragma once

#include "ScreenList.h"

// Screens given by the test.
class FakeScreenList final : public ScreenList {
public:
    std::optional<QRectF> mainFrame;
    QList<QRectF> frames;

    std::optional<QRectF> mainScreenFrame() const override { return mainFrame; }
    QList<QRectF> screenFrames() const override { return frames; }
    void onScreensChanged(std::function<void()> handler) override { changed = std::move(handler); }

    // What the platform would call after a change of `frames` or `mainFrame`.
    std::function<void()> changed;
    void announceChange() const
    {
        if (changed)
            changed();
    }
};
