#pragma once

#include "OnScreenDisplay.h"

#include <QFont>
#include <QIcon>
#include <QTimer>

#include <memory>

class QWidget;

// The program's own level display on an X server (on a Wayland session, through XWayland): a
// window outside the window manager's care (override-redirect) near the bottom of the screen
// that holds the pointer, raised above every window, full-screen ones too, each time it is
// shown. Like the dimming overlay it never has the keyboard focus (it asks for none and the
// window manager never sees it) and its input shape is empty, so every click passes through to
// the window below. The window is made at the first showLevel and kept, unmapped, afterwards; a
// showLevel while up repaints only when the percentage changed. Main thread only.
class X11OnScreenDisplay final : public OnScreenDisplay {
public:
    // `sun` is drawn beside the bar, in the window's palette.
    explicit X11OnScreenDisplay(QIcon sun);
    ~X11OnScreenDisplay() override;

    void showLevel(float level, int percent) override;
    void hideNow() override;
    bool isShown() const override;

    // The window's title, by which tests and window rules find it.
    static QString windowTitle();
    // The percentage's font, made from the application's.
    static QFont textFont(QFont base);

private:
    QIcon m_sun;
    std::unique_ptr<QWidget> m_window;
    QTimer m_hideTimer;
};
