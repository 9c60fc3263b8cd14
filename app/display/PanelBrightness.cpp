/*
 * Walks the display lists returned by the display services, with the ids in a fixed array on the
 * stack. The single-value read filters the active displays itself and stops at the first readable
 * one, while writing and the full listing start from the services' own list of answering displays
 * and visit each entry.
 */
#include "PanelBrightness.h"

#include "DisplayServices.h"

#include <array>
#include <cstdint>

PanelBrightness::PanelBrightness(DisplayServices& services)
    : m_services(services)
{
}

float PanelBrightness::getBrightness() const
{
    // A panel that really reads 0.0 gives the same result as no answer; firstAnswer keeps the two
    // apart.
    return firstAnswer().value_or(0.0f);
}

std::optional<float> PanelBrightness::firstAnswer() const
{
    std::array<DisplayServices::DisplayId, maxDisplays> displays {};
    std::uint32_t count = 0;
    if (!m_services.activeDisplayList(maxDisplays, displays.data(), &count))
        return std::nullopt;
    // Bounded by the array as well as by the reported count: a count of 20 still ends after index
    // 15.
    for (std::uint32_t i = 0; i < count && i < maxDisplays; ++i) {
        if (!m_services.hasCurrentMode(displays[i]))
            continue;
        float value = 0.0f;
        if (m_services.readBrightness(displays[i], &value))
            return value;
    }
    return std::nullopt;
}

PanelBrightness::WriteOutcome PanelBrightness::setBrightness(float value) const
{
    std::array<DisplayServices::DisplayId, maxDisplays> displays {};
    std::uint32_t count = 0;
    if (!m_services.answeringDisplays(maxDisplays, displays.data(), &count))
        return WriteOutcome::NoPanel;
    // Written is final and Refused replaces only NoPanel, so refused, written, refused gives
    // Written.
    WriteOutcome outcome = WriteOutcome::NoPanel;
    for (std::uint32_t i = 0; i < count && i < maxDisplays; ++i) {
        // A display that rejects the write must not stop the others.
        if (m_services.writeBrightness(displays[i], value))
            outcome = WriteOutcome::Written;
        else if (outcome == WriteOutcome::NoPanel)
            outcome = WriteOutcome::Refused;
    }
    return outcome;
}

std::vector<PanelBrightness::Answering> PanelBrightness::answeringDisplays() const
{
    std::array<DisplayServices::DisplayId, maxDisplays> displays {};
    std::uint32_t count = 0;
    std::vector<Answering> answering;
    if (!m_services.answeringDisplays(maxDisplays, displays.data(), &count))
        return answering;
    for (std::uint32_t i = 0; i < count && i < maxDisplays; ++i) {
        float value = 0.0f;
        // A display whose read fails here is left out, so the result can be shorter than count.
        if (m_services.readBrightness(displays[i], &value))
            answering.push_back({displays[i], value});
    }
    return answering;
}
