#include "X11OnScreenDisplay.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {
constexpr QSize windowSize { 300, 64 };
constexpr int margin = 16;
constexpr int iconSize = 32;
constexpr int barHeight = 8;
constexpr float scaleTop = 2.0f;

// The display itself: the sun, a bar of the 0 to 2 scale filled up to the level with a mark at
// 1.0, and the percentage. Painted only when what it shows changes.
class LevelWindow final : public QWidget {
public:
    explicit LevelWindow(const QIcon& sun)
        : QWidget(nullptr,
                  Qt::ToolTip | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint | Qt::WindowStaysOnTopHint
                      | Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput)
        , m_sun(sun.pixmap(QSize(iconSize, iconSize)))
    {
        setObjectName(QStringLiteral("onScreenDisplay"));
        setWindowTitle(X11OnScreenDisplay::windowTitle());
        setAttribute(Qt::WA_ShowWithoutActivating);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_X11DoNotAcceptFocus);
        setAttribute(Qt::WA_QuitOnClose, false);
        // Never hidden with the application's windows: it goes by its own timer.
        setProperty("canHide", false);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(windowSize);
        QFont big = font();
        big.setPointSizeF(big.pointSizeF() * 1.4);
        big.setBold(true);
        setFont(big);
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
        const QPalette& colours = palette();
        painter.fillRect(rect(), colours.window());
        painter.setPen(colours.mid().color());
        painter.drawRect(rect().adjusted(0, 0, -1, -1));

        const int middle = height() / 2;
        painter.drawPixmap(margin, middle - iconSize / 2, m_sun);

        const QString text = QString::number(m_percent) + QLatin1Char('%');
        const int textWidth = fontMetrics().horizontalAdvance(QStringLiteral("100%"));
        const QRect textRect(width() - margin - textWidth, 0, textWidth, height());
        painter.setPen(colours.windowText().color());
        painter.drawText(textRect, Qt::AlignRight | Qt::AlignVCenter, text);

        const int barLeft = margin + iconSize + margin;
        const QRect bar(barLeft, middle - barHeight / 2, textRect.left() - margin - barLeft, barHeight);
        painter.fillRect(bar, colours.mid());
        const float fraction = std::clamp(m_level / scaleTop, 0.0f, 1.0f);
        const int filled = static_cast<int>(std::lround(static_cast<float>(bar.width()) * fraction));
        painter.fillRect(QRect(bar.topLeft(), QSize(filled, bar.height())), colours.highlight());
        // The mark at 1.0, where the darkening begins, reaching above and below the bar.
        const int mark = bar.left() + bar.width() / 2;
        painter.fillRect(QRect(mark - 1, bar.top() - 4, 2, bar.height() + 8), colours.windowText());
    }

private:
    QPixmap m_sun;
    float m_level = -1.0f;
    int m_percent = -1;
};

QPoint placeOnScreen(QSize size)
{
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return {};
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

QString X11OnScreenDisplay::windowTitle()
{
    return QStringLiteral("Solvane level");
}

void X11OnScreenDisplay::showLevel(float level, int percent)
{
    if (!m_window)
        m_window = std::make_unique<LevelWindow>(m_sun);
    auto* window = static_cast<LevelWindow*>(m_window.get());
    const bool changed = window->setLevel(level, percent);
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
    m_hideTimer.stop();
    if (m_window)
        m_window->hide();
}

bool X11OnScreenDisplay::isShown() const
{
    return m_window && m_window->isVisible();
}
