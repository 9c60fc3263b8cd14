#pragma once

#include "RunningApplications.h"

// A fixed list of running programs; counts how often it was asked.
class FakeRunningApplications final : public RunningApplications {
public:
    std::vector<RunningApplication> runningApplications() const override
    {
        ++lists;
        return applications;
    }

    std::vector<RunningApplication> applications;
    mutable int lists = 0;
};
