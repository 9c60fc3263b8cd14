#pragma once

#include "DesktopFrontEnd.h"
#include "OnScreenDisplay.h"

#include <memory>

// The level display where the desktop may show the program's controls itself: while that front
// end is on, the level goes to it (on GNOME, the Shell's own display, which the extension shows)
// and the program shows nothing of its own; otherwise the session's display shows it. The choice
// follows the front end as it comes and goes. Main thread only.
class FrontEndOnScreenDisplay final : public OnScreenDisplay {
public:
    // `own`: the session's display, never null; `frontEnd` outlives this object.
    FrontEndOnScreenDisplay(std::unique_ptr<OnScreenDisplay> own, DesktopFrontEnd& frontEnd);

    void showLevel(float level, int percent) override;
    void hideNow() override;
    bool isShown() const override;

private:
    bool frontEndShows() const { return m_frontEnd.state() == DesktopFrontEnd::State::On; }

    std::unique_ptr<OnScreenDisplay> m_own;
    DesktopFrontEnd& m_frontEnd;
};
