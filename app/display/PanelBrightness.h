#pragma once

class DisplayServices;

// Reads and writes the panel brightness of the answering displays: active displays among the
// first 16 listed that have a current mode and whose brightness can be read. Keeps no state
// between calls; every call lists the displays afresh. Safe on any thread.
class PanelBrightness {
public:
    static constexpr unsigned maxDisplays = 16;

    explicit PanelBrightness(DisplayServices& services);

    // The brightness of the first answering display, 0.0 when none answers.
    float getBrightness() const;

    // Writes `value`, unchanged, to every answering display. Failed writes are ignored.
    void setBrightness(float value) const;

private:
    DisplayServices& m_services;
};
