#include "FrontEndOnScreenDisplay.h"

FrontEndOnScreenDisplay::FrontEndOnScreenDisplay(std::unique_ptr<OnScreenDisplay> own, DesktopFrontEnd& frontEnd)
    : m_own(std::move(own))
    , m_frontEnd(frontEnd)
{
    // A front end that comes on while the program's own display is up takes over from it.
    connect(&m_frontEnd, &DesktopFrontEnd::stateChanged, this, [this] {
        if (frontEndShows())
            m_own->hideNow();
    });
}

void FrontEndOnScreenDisplay::showLevel(float level, int percent)
{
    if (frontEndShows()) {
        m_frontEnd.showLevel(level, percent);
        return;
    }
    m_own->showLevel(level, percent);
}

void FrontEndOnScreenDisplay::hideNow()
{
    m_own->hideNow();
}

bool FrontEndOnScreenDisplay::isShown() const
{
    return m_own->isShown();
}
