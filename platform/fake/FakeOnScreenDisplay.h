#pragma once

#include "OnScreenDisplay.h"

#include <vector>

// Records what it is asked to show; up from a showLevel until hideNow or the test says it went.
class FakeOnScreenDisplay final : public OnScreenDisplay {
public:
    struct Shown {
        float level;
        int percent;
    };

    void showLevel(float level, int percent) override
    {
        shown.push_back({ level, percent });
        up = true;
    }
    void hideNow() override
    {
        ++hides;
        up = false;
    }
    bool isShown() const override { return up; }

    std::vector<Shown> shown;
    int hides = 0;
    bool up = false;
};
