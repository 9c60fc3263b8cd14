#pragma once

#include <QRectF>
#include <QString>

#include <optional>

// Darkening the whole picture of the desktop by an opacity of black laid over it, as the
// session can show it: a translucent window where a compositor blends one, the screens' gamma
// ramps where none does, a layer surface on a Wayland compositor that offers the layer shell.
//
// It never takes the keyboard focus, never catches a mouse event, and never paints a screen
// solid black where the picture should show through. Main thread only: every method is called
// from the thread that runs the event loop, and returns without waiting for the user or for a
// change on screen (a round trip to the display server at most).
class Darkening {
public:
    // How the picture is darkened now.
    enum class Way { none, window, gammaRamps, layerSurface };

    virtual ~Darkening() = default;
    Darkening() = default;
    Darkening(const Darkening&) = delete;
    Darkening& operator=(const Darkening&) = delete;

    // The area to darken, in global desktop coordinates and device-independent pixels (what Qt
    // reports as the screens' geometry): the union of the screens. Every device pixel of every
    // screen inside it is covered, whatever the screens' scale factors. Kept while hidden; a
    // way whose surfaces follow the outputs themselves needs none.
    virtual void setFrame(const QRectF& frame) = 0;

    // Darkens from now on, until hide(), and raises the darkening above every window there is
    // now. A way that cannot darken (see canDarken) changes nothing on screen.
    virtual void show() = 0;
    // Takes the darkening off screen and puts back whatever it changed (the gamma ramps as they
    // were). Sends nothing when nothing is on screen.
    virtual void hide() = 0;
    // Waits until what hide() sent has reached the display server: a way that changes the screen
    // over another connection (the ramps) must not do so before the unmap is through. Ways that
    // hide at once need not wait.
    virtual void waitUntilHidden() {}
    // Whether the picture is darkened now (shown, through one of the ways). False when shown
    // on a session that cannot darken.
    virtual bool isShown() const = 0;

    // The opacity of the black laid over every screen: 0.0 (clear) to 1.0 (black); values
    // outside are clamped when shown. While shown, a change is shown within a frame of the
    // screen, or within a few where the display server draws slowly (a software X server on a
    // large screen): changes that come faster than that (a drag) are merged and the last one is
    // always shown. Set while hidden, it is what show() shows.
    virtual void setOpacity(float opacity) = 0;
    virtual float opacity() const = 0;

    // One screen darkened apart from the others: `screen` names it as QScreen::name() does,
    // `opacity` replaces the desktop's opacity there, and nothing gives it the desktop's again.
    // Only where darkensScreensApart() is true; elsewhere the value is kept and every screen
    // shows the desktop's opacity.
    virtual void setScreenOpacity(const QString& screen, std::optional<float> opacity) = 0;
    virtual bool darkensScreensApart() const = 0;

    // The way darkening now, or that would darken once shown; none where nothing can.
    virtual Way way() const = 0;
    // Whether this session can darken now: false when no way to darken is there (no
    // compositor and no gamma ramps, no display at all). Then show() and setOpacity() change
    // nothing on screen; it can become true later (a compositor starts).
    virtual bool canDarken() const { return way() != Way::none; }
    // Why this session cannot darken now, one or two sentences for the user (translated);
    // empty when it can.
    virtual QString problem() const { return {}; }
};

// The stand-in where nothing can darken (no display server the program can reach): keeps the
// state it is given and shows nothing.
class NoDarkening final : public Darkening {
public:
    void setFrame(const QRectF&) override { }
    void show() override { }
    void hide() override { }
    bool isShown() const override { return false; }
    void setOpacity(float opacity) override { m_opacity = opacity; }
    float opacity() const override { return m_opacity; }
    void setScreenOpacity(const QString&, std::optional<float>) override { }
    bool darkensScreensApart() const override { return false; }
    Way way() const override { return Way::none; }
    QString problem() const override;

private:
    float m_opacity = 0.0f;
};
