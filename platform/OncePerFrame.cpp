/*
 * A single-shot timer is the frame: while it runs, changes only set a flag that its timeout acts
 * on.
 */
#include "OncePerFrame.h"

#include <utility>

OncePerFrame::OncePerFrame(std::function<void()> tell)
    : m_tell(std::move(tell))
{
    m_frame.setSingleShot(true);
    m_frame.setInterval(frame);
    QObject::connect(&m_frame, &QTimer::timeout, &m_frame, [this] {
        if (!std::exchange(m_untold, false))
            return;
        m_tell();
        // Started again, so a steady run stays spaced.
        m_frame.start();
    });
}

void OncePerFrame::changed()
{
    if (m_frame.isActive()) {
        m_untold = true;
        return;
    }
    m_tell();
    m_frame.start();
}
