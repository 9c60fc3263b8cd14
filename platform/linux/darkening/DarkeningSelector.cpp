/*
 * Darkens the screen through a window where a compositor can blend it, and through the gamma ramps
 * otherwise, changing over while shown as the compositor comes or goes. show() takes the window
 * only if windows are already redirected; if not, the ramps carry the darkening while settleLook()
 * looks again at intervals. m_wanted tells whether darkening is asked for, and m_opacity is handed
 * to whichever way takes over. Changing to the window overlaps the two for a moment, while
 * changing to the ramps takes the window down first.
 */
#include "DarkeningSelector.h"

#include <QCoreApplication>

DarkeningSelector::DarkeningSelector(std::unique_ptr<CompositorWatch> watch, std::unique_ptr<Darkening> window,
    std::unique_ptr<Darkening> gamma, Timing timing)
    : m_watch(std::move(watch))
    , m_gamma(std::move(gamma))
    , m_window(std::move(window))
    , m_timing(timing)
{
    m_compositor = m_watch->compositorRuns();
    m_watch->onCompositorChanged([this] { compositorChanged(); });
    m_compositorSettle.setInterval(m_timing.settleLook);
    connect(&m_compositorSettle, &QTimer::timeout, this, &DarkeningSelector::settleLook);
    m_gammaHandOver.setSingleShot(true);
    // The window is checked again when the time is up, so the ramps are not dropped with nothing
    // in their place.
    connect(&m_gammaHandOver, &QTimer::timeout, this, [this] {
        if (m_window->isShown())
            m_gamma->hide();
    });
}

DarkeningSelector::~DarkeningSelector()
{
    // The callback captures this, so it is taken back before the members go.
    m_watch->onCompositorChanged({});
}

void DarkeningSelector::setFrame(const QRectF& frame)
{
    // Both get it, shown or not, so a later change of way needs no catching up.
    m_window->setFrame(frame);
    m_gamma->setFrame(frame);
}

void DarkeningSelector::show()
{
    m_wanted = true;
    m_compositor = m_watch->compositorRuns();
    if (m_compositor && m_watch->windowsRedirected()) {
        showThroughWindow();
        return;
    }
    showThroughGamma();
    if (m_compositor)
        settleCompositor();
}

void DarkeningSelector::hide()
{
    m_wanted = false;
    m_compositorSettle.stop();
    m_gammaHandOver.stop();
    m_window->hide();
    // The ramps go back to what they were only once the window is off the screen.
    if (m_gamma->isShown())
        m_window->waitUntilHidden();
    m_gamma->hide();
}

bool DarkeningSelector::isShown() const
{
    // Ramps still up after darkening is no longer wanted do not count as shown.
    return m_window->isShown() || (m_wanted && m_gamma->isShown());
}

void DarkeningSelector::setOpacity(float opacity)
{
    m_opacity = opacity;
    // While the ramps are handed over to a window just mapped, the window alone follows.
    if (m_window->isShown())
        m_window->setOpacity(opacity);
    else
        m_gamma->setOpacity(opacity);
}

void DarkeningSelector::setScreenOpacity(const QString& screen, std::optional<float> opacity)
{
    m_window->setScreenOpacity(screen, opacity);
    m_gamma->setScreenOpacity(screen, opacity);
}

bool DarkeningSelector::darkensScreensApart() const
{
    switch (way()) {
    case Way::window:
    case Way::layerSurface:
        return m_window->darkensScreensApart();
    case Way::gammaRamps:
        return m_gamma->darkensScreensApart();
    case Way::none:
        break;
    }
    return false;
}

Darkening::Way DarkeningSelector::way() const
{
    if (m_window->isShown())
        return m_window->way();
    if (m_gamma->isShown())
        return m_gamma->way();
    // With nothing shown, this is the way show() would be expected to end up with.
    return m_compositor && m_window->way() != Way::none ? m_window->way() : m_gamma->way();
}

QString DarkeningSelector::problem() const
{
    if (way() != Way::none)
        return {};
    const QString gamma = m_gamma->problem();
    if (m_compositor)
        return m_window->problem();
    return QCoreApplication::translate("Darkening",
               "No compositing manager runs, which would blend a translucent overlay (picom, for instance).")
        + (gamma.isEmpty() ? QString() : QLatin1Char(' ') + gamma);
}

// The ramps stay for the hand-over time, so the screen does not flash bright before the window
// appears. A hand-over already running is not restarted, so repeated calls cannot prolong it.
void DarkeningSelector::showThroughWindow()
{
    m_compositorSettle.stop();
    m_window->setOpacity(m_opacity);
    m_window->show();
    if (m_gamma->isShown() && !m_gammaHandOver.isActive())
        m_gammaHandOver.start(m_timing.handOver);
}

void DarkeningSelector::showThroughGamma()
{
    m_compositorSettle.stop();
    m_gammaHandOver.stop();
    // Without a compositor the mapped window is opaque black: down first, whatever follows.
    m_window->hide();
    m_window->waitUntilHidden();
    m_gamma->setOpacity(m_opacity);
    m_gamma->show();
}

void DarkeningSelector::settleCompositor()
{
    // A second call leaves the clock alone, so the limit counts from the first.
    if (m_compositorSettle.isActive())
        return;
    m_sinceCompositor.start();
    m_compositorSettle.start();
}

// Looks on until windows are redirected, darkening is no longer wanted, the compositor is gone or
// the limit has passed.
void DarkeningSelector::settleLook()
{
    const bool waiting = m_wanted && m_compositor;
    if (waiting && m_watch->windowsRedirected()) {
        showThroughWindow();
        return;
    }
    if (waiting && !m_sinceCompositor.hasExpired(m_timing.settleLimit.count()))
        return;
    m_compositorSettle.stop();
    // Past the limit the look is taken to be wrong for this X server: where the ramps cannot
    // carry the darkening, the window is shown all the same.
    if (waiting && m_gamma->way() == Way::none)
        showThroughWindow();
}

void DarkeningSelector::compositorChanged()
{
    const bool running = m_watch->compositorRuns();
    if (running == m_compositor)
        return;
    // Kept current even while hidden, since way() and problem() answer from it.
    m_compositor = running;
    if (!m_wanted)
        return;
    if (running)
        settleCompositor();
    else
        showThroughGamma();
}
