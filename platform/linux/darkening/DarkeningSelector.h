#pragma once

#include "Darkening.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

// What the darkening of an X session needs to know of the compositing manager.
class CompositorWatch {
public:
    virtual ~CompositorWatch() = default;

    // Whether a compositing manager runs: an owner of _NET_WM_CM_S<n> for the default screen n.
    // One round trip at most.
    virtual bool compositorRuns() = 0;
    // Whether the top-level windows are redirected, so that a translucent window is blended
    // rather than drawn opaque: a compositor that has just taken its selection redirects them a
    // moment later. One round trip at most.
    virtual bool windowsRedirected() = 0;
    // From now on `handler` runs on the main thread when the compositor's selection changes
    // hands (a compositor starts or exits); it replaces the one given before.
    virtual void onCompositorChanged(std::function<void()> handler) = 0;
};

// The darkening of an X session: through the translucent window while a compositor blends it,
// through the gamma ramps while none does, handed from one to the other as compositors come
// and go, without a moment of black screen (an unblended window) and without a bright one.
//
//   - shown, a compositor that redirects: the window;
//   - shown, no compositor: the ramps (the window down first);
//   - a compositor comes: the ramps until it redirects (looked at once a frame), then the
//     window, and the ramps restored a few frames after, once the compositor has drawn it;
//     one that never seems to redirect gets the window after the settle limit where the ramps
//     cannot darken;
//   - the compositor goes: the window down, the ramps at once.
// Main thread only.
class DarkeningSelector final : public QObject, public Darkening {
    Q_OBJECT

public:
    struct Timing {
        // How often a new compositor's redirection is looked at, and for how long at most.
        std::chrono::milliseconds settleLook { 16 };
        std::chrono::milliseconds settleLimit { std::chrono::seconds(10) };
        // How long the ramps stay dark under a window just mapped: a compositor takes a few
        // frames to draw it, and the screen is darker twice over rather than bright for one.
        std::chrono::milliseconds handOver { 3 * 16 };
    };

    // `window` darkens where a compositor blends it, `gamma` where none does (either may be a
    // stand-in that cannot darken). Nothing is shown yet.
    DarkeningSelector(std::unique_ptr<CompositorWatch> watch, std::unique_ptr<Darkening> window,
        std::unique_ptr<Darkening> gamma, Timing timing);
    ~DarkeningSelector() override;

    void setFrame(const QRectF& frame) override;
    void show() override;
    void hide() override;
    bool isShown() const override;
    void setOpacity(float opacity) override;
    float opacity() const override { return m_opacity; }
    // Both ways keep the screens' opacities, so that a hand-over shows them at once.
    void setScreenOpacity(const QString& screen, std::optional<float> opacity) override;
    // Whether the way that darkens now (way()) does.
    bool darkensScreensApart() const override;
    // The window while it is mapped or a compositor runs, else the ramps.
    Way way() const override;
    QString problem() const override;

    Darkening& window() const { return *m_window; }
    Darkening& gamma() const { return *m_gamma; }

private:
    void showThroughWindow();
    void showThroughGamma();
    void settleCompositor();
    void settleLook();
    void compositorChanged();

    std::unique_ptr<CompositorWatch> m_watch;
    std::unique_ptr<Darkening> m_gamma;
    std::unique_ptr<Darkening> m_window;
    Timing m_timing;
    float m_opacity = 0.0f;
    // Shown and not hidden since.
    bool m_wanted = false;
    // Whether a compositor ran at the last look.
    bool m_compositor = false;
    QTimer m_compositorSettle;
    QElapsedTimer m_sinceCompositor;
    QTimer m_gammaHandOver;
};
