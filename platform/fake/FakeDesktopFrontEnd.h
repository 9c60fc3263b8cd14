#pragma once

#include "DesktopFrontEnd.h"

// A front end whose state the test sets; counts the requests to turn it on.
class FakeDesktopFrontEnd final : public DesktopFrontEnd {
public:
    State state() const override { return m_state; }
    void turnOn() override { ++turnOnRequests; }

    // Sets the state and announces it, as the desktop's answer would.
    void set(State state)
    {
        m_state = state;
        emit stateChanged();
    }

    int turnOnRequests = 0;

private:
    State m_state = State::Absent;
};
