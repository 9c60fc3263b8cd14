/*
 * Keeps the opacity and frame and forwards changes to the darkening, which alone knows whether it
 * is shown.
 */
#include "OverlayWindow.h"

std::unique_ptr<OverlayWindow> OverlayWindow::windowWithFrame(Darkening& darkening, const QRectF& frame)
{
    return std::unique_ptr<OverlayWindow>(new OverlayWindow(darkening, frame));
}

OverlayWindow::OverlayWindow(Darkening& darkening, const QRectF& frame)
    : m_darkening(darkening)
    , m_frame(frame.toAlignedRect())
{
    // Sent even at 0.0, because setLayerOpacity drops an equal value and would never send it.
    m_darkening.setOpacity(m_layerOpacity);
    m_darkening.setFrame(frame);
}

void OverlayWindow::makeKeyAndOrderFront()
{
    m_darkening.show();
}

void OverlayWindow::orderOut()
{
    m_darkening.hide();
}

bool OverlayWindow::isOverlayVisible() const
{
    return m_darkening.isShown();
}

void OverlayWindow::setLayerOpacity(float opacity)
{
    if (opacity == m_layerOpacity)
        return;
    m_layerOpacity = opacity;
    m_darkening.setOpacity(opacity);
}

void OverlayWindow::setFrame(const QRectF& frame)
{
    // Rounded outward: x 0.5, width 10 becomes x 0, width 11; the darkening gets the unrounded
    // frame.
    m_frame = frame.toAlignedRect();
    m_darkening.setFrame(frame);
}
