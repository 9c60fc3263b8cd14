#pragma once

#include "DisplayServices.h"

#include <optional>
#include <vector>

// Reads and writes the panel brightness of the answering displays: active displays among the
// first 16 listed that have a current mode and whose brightness can be read. Keeps no state
// between calls; every call asks the display services afresh (which may answer a write's list
// from what they found before, see DisplayServices::answeringDisplays). Safe on any thread.
class PanelBrightness {
public:
    static constexpr unsigned maxDisplays = 16;

    explicit PanelBrightness(DisplayServices& services);

    // The brightness of the first answering display, 0.0 when none answers.
    float getBrightness() const;
    // The same, but nothing when no display answers.
    std::optional<float> firstAnswer() const;

    // What a write came to: at least one display took it, no display answered (none listed, or
    // none with a mode and a readable brightness), or every answering display refused it.
    enum class WriteOutcome { Written, NoPanel, Refused };

    // Writes `value`, unchanged, to every answering display. A failed write does not stop the
    // writes to the others.
    WriteOutcome setBrightness(float value) const;

    struct Answering {
        DisplayServices::DisplayId id;
        float brightness; // as read now
    };
    // The answering displays, in list order: the first is the one getBrightness reads.
    std::vector<Answering> answeringDisplays() const;

private:
    DisplayServices& m_services;
};
