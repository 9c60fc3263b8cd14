#pragma once

#include "ScreenList.h"

// Screens given by the test.
class FakeScreenList final : public ScreenList {
public:
    std::optional<QRectF> mainFrame;
    QList<QRectF> frames;

    std::optional<QRectF> mainScreenFrame() const override { return mainFrame; }
    QList<QRectF> screenFrames() const override { return frames; }
};
