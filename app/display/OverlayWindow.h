#pragma once

#include "Darkening.h"

#include <QRect>
#include <QRectF>

#include <memory>

// The dimming overlay: black at the layer opacity over every screen, so the whole picture
// darkens by that much. The controller's face of the platform's darkening, which does the work
// in whichever way the session can show it (a translucent window under a compositor, the gamma
// ramps without one, a layer surface on Wayland) and follows the session as it changes.
//
// It must never take the keyboard focus from the application the user is typing in, never
// catch a mouse event, and never paint the screen solid black. Main thread only.
class OverlayWindow {
public:
    // A new overlay covering exactly `frame` (global desktop coordinates, device-independent
    // pixels), not shown, with layer opacity 0.0, darkening through `darkening`, which outlives
    // it. Never null: where the session cannot darken, the overlay holds its state and the
    // darkening says so (Darkening::canDarken).
    static std::unique_ptr<OverlayWindow> windowWithFrame(Darkening& darkening, const QRectF& frame);

    ~OverlayWindow() = default;
    OverlayWindow(const OverlayWindow&) = delete;
    OverlayWindow& operator=(const OverlayWindow&) = delete;

    bool canBecomeKeyWindow() const { return true; }
    bool canBecomeMainWindow() const { return false; }

    // Shows the darkening from now on, until orderOut, above every window there is now,
    // without activating anything and without moving the keyboard focus.
    void makeKeyAndOrderFront();
    // Takes the darkening off screen and puts back what it changed (the gamma ramps). Sends
    // nothing when nothing is on screen.
    void orderOut();
    // Whether the darkening is on screen: shown by makeKeyAndOrderFront and not ordered out,
    // in a way the session can show. False on a session that cannot darken.
    bool isOverlayVisible() const;
    // The overlay has no content that could take keys: this requests nothing from the window
    // system, and the input focus never moves to the overlay.
    void makeContentViewFirstResponder() { }

    // The black layer's opacity, 0.0 (clear) to 1.0 (black). Values outside are clamped when
    // shown. Handed to the darkening only when it changes; while on screen, the darkening
    // shows it within a frame (Darkening::setOpacity).
    void setLayerOpacity(float opacity);
    float layerOpacity() const { return m_layerOpacity; }

    // Moves and resizes the overlay to cover exactly `frame` (as windowWithFrame), keeping its
    // opacity and whether it is on screen; the screens changed.
    void setFrame(const QRectF& frame);
    // The frame, as whole device-independent pixels.
    QRect geometry() const { return m_frame; }

    // Whether the session can darken now (a compositor or the gamma ramps, a layer shell).
    bool canDarken() const { return m_darkening.canDarken(); }
    // Why it cannot, for the user; empty when it can.
    QString problem() const { return m_darkening.problem(); }
    // The darkening behind the overlay, for tests.
    Darkening& darkening() const { return m_darkening; }

private:
    OverlayWindow(Darkening& darkening, const QRectF& frame);

    Darkening& m_darkening;
    QRect m_frame;
    float m_layerOpacity = 0.0f;
};
