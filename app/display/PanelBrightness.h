#pragma once

class DisplayServices;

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

    // What a write came to: at least one display took it, no display answered (none listed, or
    // none with a mode and a readable brightness), or every answering display refused it.
    enum class WriteOutcome { Written, NoPanel, Refused };

    // Writes `value`, unchanged, to every answering display. A failed write does not stop the
    // writes to the others.
    WriteOutcome setBrightness(float value) const;

private:
    DisplayServices& m_services;
};
