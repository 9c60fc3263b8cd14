#include "KeyRespondingSlider.h"

#include "ImageResources.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProxyStyle>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace {
// Positions per unit of level: finer than any track is long, so every pixel gives a new level.
constexpr int ticksPerUnit = 1000;
constexpr double keyboardStep = 0.1;

// A click on the track puts the level there, instead of paging towards it a tenth at a time:
// in a menu that closes on the next click elsewhere, paging would take many clicks.
class JumpingSliderStyle final : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons)
            return Qt::LeftButton;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};
} // namespace

KeyRespondingSlider::KeyRespondingSlider(QWidget* parent)
    : QWidget(parent)
    , m_track(new QSlider(Qt::Horizontal, this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(8);
    // A small sun at the dark end and a large one at the bright end tell the direction.
    const QIcon sun = imageNamed(QStringLiteral("menuImgTemplate"));
    const auto sunLabel = [&](int size) {
        auto* label = new QLabel(this);
        label->setPixmap(sun.pixmap(QSize(size, size)));
        label->setFixedSize(16, 16);
        label->setAlignment(Qt::AlignCenter);
        return label;
    };
    layout->addWidget(sunLabel(10));
    layout->addWidget(m_track);
    layout->addWidget(sunLabel(16));
    auto* style = new JumpingSliderStyle;
    style->setParent(m_track);
    m_track->setStyle(style);
    m_track->setMinimumWidth(200);
    // The focus is handed to the slider explicitly; left to itself, the track would take it on a
    // click and answer the arrows with its own steps.
    setFocusPolicy(Qt::NoFocus);
    m_track->setFocusPolicy(Qt::NoFocus);
    m_track->setTracking(true);
    m_track->setPageStep(ticksPerUnit / 10);
    m_track->setSingleStep(ticksPerUnit / 100);
    setRange(m_min, m_max);

    connect(m_track, &QSlider::valueChanged, this, [this](int position) {
        m_value = std::clamp(static_cast<float>(position) / static_cast<float>(ticksPerUnit), m_min, m_max);
        emit action(this);
    });
}

void KeyRespondingSlider::setFloatValue(float value)
{
    if (std::isnan(value))
        return;
    m_value = std::clamp(value, m_min, m_max);
    showValue();
}

void KeyRespondingSlider::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Down:
        setDoubleValue(doubleValue() + -keyboardStep);
        emit action(this);
        break;
    case Qt::Key_Up:
        setDoubleValue(doubleValue() + keyboardStep);
        emit action(this);
        break;
    case Qt::Key_Escape:
        // The menu closes on Escape before any of its items sees a key, as menus do everywhere.
        event->ignore();
        return;
    default:
        break;
    }
    event->accept();
}

void KeyRespondingSlider::setDoubleValue(double value)
{
    setFloatValue(static_cast<float>(value));
}

void KeyRespondingSlider::setRange(float minValue, float maxValue)
{
    m_min = minValue;
    m_max = std::max(minValue, maxValue);
    {
        const QSignalBlocker blocker(m_track);
        m_track->setRange(static_cast<int>(std::lround(m_min * ticksPerUnit)),
                          static_cast<int>(std::lround(m_max * ticksPerUnit)));
    }
    setFloatValue(m_value);
}

void KeyRespondingSlider::showValue()
{
    const QSignalBlocker blocker(m_track);
    m_track->setValue(static_cast<int>(std::lround(m_value * ticksPerUnit)));
}
