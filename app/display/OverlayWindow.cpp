#include "OverlayWindow.h"

#include <QPainter>

std::unique_ptr<OverlayWindow> OverlayWindow::windowWithFrame(const QRectF& frame)
{
    return std::unique_ptr<OverlayWindow>(new OverlayWindow(frame));
}

OverlayWindow::OverlayWindow(const QRectF& frame)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool
                           | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus
                           | Qt::X11BypassWindowManagerHint)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setGeometry(frame.toAlignedRect());
}

OverlayWindow::~OverlayWindow() = default;

void OverlayWindow::makeKeyAndOrderFront()
{
    show();
    raise();
}

void OverlayWindow::orderOut()
{
    hide();
}

bool OverlayWindow::isOverlayVisible() const
{
    return isVisible();
}

void OverlayWindow::makeContentViewFirstResponder() {}

void OverlayWindow::setLayerOpacity(float opacity)
{
    m_layerOpacity = opacity;
    update();
}

float OverlayWindow::layerOpacity() const
{
    return m_layerOpacity;
}

bool OverlayWindow::compositingAvailable()
{
    return true;
}

void OverlayWindow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), QColor(0, 0, 0, qRound(255.0f * qBound(0.0f, m_layerOpacity, 1.0f))));
}
