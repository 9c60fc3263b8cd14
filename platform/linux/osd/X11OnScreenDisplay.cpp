/*
 * Shows the level picture in a single widget that is hidden and reused between showings. showLevel
 * hands the values to the window, which reports whether they differ from the last ones; that
 * decides on a repaint while it is up. The hide timer is restarted by each showLevel and ends in
 * hideNow. The Wayland display takes its font from textFont here as well, so both draw the
 * percentage alike.
 */
#include "X11OnScreenDisplay.h"

#include "LevelPicture.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>

namespace {
// The display itself, painted only when what it shows changes.
class LevelWindow final : public QWidget {
public:
    explicit LevelWindow(const QIcon& sun)
        : QWidget(nullptr,
                  Qt::ToolTip | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint
                      | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput)
        , m_sun(sun.pixmap(QSize(LevelPicture::sunSize, LevelPicture::sunSize)))
    {
        setObjectName(QStringLiteral("onScreenDisplay"));
        setWindowTitle(X11OnScreenDisplay::windowTitle());
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_X11DoNotAcceptFocus);
        // Closing this window must not count towards Qt's quitting after the last window closes.
        setAttribute(Qt::WA_QuitOnClose, false);
        // Never hidden with the application's windows: it goes by its own timer.
        setProperty("canHide", false);
        setFocusPolicy(Qt::NoFocus);
        // Fixed at construction, so showLevel can place the window by its size before it is first
        // shown.
        setFixedSize(LevelPicture::size);
        setFont(X11OnScreenDisplay::textFont(font()));
    }

    // Whether the picture changed.
    bool setLevel(float level, int percent)
    {
        if (level == m_level && percent == m_percent)
            return false;
        m_level = level;
        m_percent = percent;
        return true;
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        LevelPicture::paint(painter, palette(), font(), m_sun, m_level, m_percent);
    }

private:
    QPixmap m_sun;
    // Starts at values that differ from an empty level, so that a first setLevel(0, 0) still
    // counts as a change.
    float m_level = -1.0f;
    int m_percent = -1;
};

QPoint placeOnScreen(QSize size)
{
    // Null when the pointer is on no known screen; the primary screen stands in, and without that
    // the origin is used.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
    // For a screen of 1920 by 1080 at the origin and a window of 300 by 100, x is 959 - 150 = 809
    // and y is 1079 - 180 - 50 = 849: the window's middle lies a sixth of the height above the
    // bottom.
    const QRect area = screen->geometry();
    // Near the bottom, centred, as desktops place their own: clear of a bottom panel.
    return { area.center().x() - size.width() / 2, area.bottom() - area.height() / 6 - size.height() / 2 };
}
} // namespace

X11OnScreenDisplay::X11OnScreenDisplay(QIcon sun)
    : m_sun(std::move(sun))
{
    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(shownMilliseconds);
    connect(&m_hideTimer, &QTimer::timeout, this, &X11OnScreenDisplay::hideNow);
}

X11OnScreenDisplay::~X11OnScreenDisplay() = default;

QFont X11OnScreenDisplay::textFont(QFont base)
{
    // A base font of 10 points becomes 14.
    base.setPointSizeF(base.pointSizeF() * 1.4);
    base.setBold(true);
    return base;
}

QString X11OnScreenDisplay::windowTitle()
{
    return QStringLiteral("Solvane level");
}

void X11OnScreenDisplay::showLevel(float level, int percent)
{
    if (!m_window)
        m_window = std::make_unique<LevelWindow>(m_sun);
    // The cast holds because m_window is assigned in this method alone, with a LevelWindow.
    auto* window = static_cast<LevelWindow*>(m_window.get());
    const bool changed = window->setLevel(level, percent);
    // The place is chosen only when the window comes up; while visible it stays put, even if the
    // pointer moves to another screen. Showing it paints the new values, so update is needed only
    // for a visible window.
    if (!window->isVisible()) {
        window->move(placeOnScreen(window->size()));
        window->show();
    } else if (changed) {
        window->update();
    }
    // Above whatever came up since, a full-screen window that was raised among them.
    window->raise();
    m_hideTimer.start();
}

void X11OnScreenDisplay::hideNow()
{
    // Also reached before the timer has run out, when a pending timeout would otherwise cut a
    // later showing short.
    m_hideTimer.stop();
    if (m_window)
        m_window->hide();
}

bool X11OnScreenDisplay::isShown() const
{
    return m_window && m_window->isVisible();
}
