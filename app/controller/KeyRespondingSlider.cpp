#include "KeyRespondingSlider.h"

#include "ImageResources.h"
#include "LevelText.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QCoreApplication>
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
// The percentage's width where the font lets "100%" fit in it (the usual sizes do).
constexpr int percentageWidth = 40;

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
// The track as assistive technology sees it: a slider from 0 % to 100 % that reads the level as
// the tray's tooltip does, rather than the track's 0 to 2000 positions.
class PercentSliderAccessible final : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    PercentSliderAccessible(QSlider* track, KeyRespondingSlider* slider)
        : QAccessibleWidget(track, QAccessible::Slider)
        , m_slider(slider)
    {
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            //: The brightness slider's value as a screen reader says it; %1 a whole percentage.
            return QCoreApplication::translate("KeyRespondingSlider", "%1%").arg(levelPercent(m_slider->floatValue()));
        return QAccessibleWidget::text(kind);
    }

    QVariant currentValue() const override { return levelPercent(m_slider->floatValue()); }
    // A value set by assistive technology is the user's move, as a drag is.
    void setCurrentValue(const QVariant& value) override
    {
        m_slider->setDoubleValue(value.toDouble() / percentPerLevel);
        emit m_slider->action(m_slider);
    }
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    static constexpr double percentPerLevel = 50.0;
    KeyRespondingSlider* m_slider;
};

QAccessibleInterface* percentSliderFactory(const QString&, QObject* object)
{
    auto* track = qobject_cast<QSlider*>(object);
    auto* slider = track ? qobject_cast<KeyRespondingSlider*>(track->parentWidget()) : nullptr;
    if (!slider || slider->track() != track)
        return nullptr;
    return new PercentSliderAccessible(track, slider);
}
} // namespace

KeyRespondingSlider::KeyRespondingSlider(QWidget* parent)
    : QWidget(parent)
    , m_track(new QSlider(Qt::Horizontal, this))
    , m_percentage(new QLabel(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->setSpacing(8);
    // A small sun at the dark end and a large one at the bright end tell the direction; their
    // pictures and the percentage's width wait for dress().
    const auto sunLabel = [&] {
        auto* label = new QLabel(this);
        label->setFixedSize(16, 16);
        label->setAlignment(Qt::AlignCenter);
        return label;
    };
    m_smallSun = sunLabel();
    m_largeSun = sunLabel();
    layout->addWidget(m_smallSun);
    layout->addWidget(m_track);
    layout->addWidget(m_largeSun);
    m_percentage->setObjectName(QStringLiteral("percentage"));
    m_percentage->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_percentage->setFixedWidth(percentageWidth);
    layout->addWidget(m_percentage);
    auto* style = new JumpingSliderStyle;
    style->setParent(m_track);
    m_track->setStyle(style);
    m_track->setMinimumWidth(200);
    // One mark, at 1.0 (and the two ends): below it the picture is darkened.
    m_track->setTickPosition(QSlider::TicksBelow);
    m_track->setTickInterval(ticksPerUnit);
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(percentSliderFactory);
        return true;
    }();
    (void)factoryInstalled;
    m_track->setAccessibleName(tr("Brightness"));
    // The focus is handed to the slider explicitly; left to itself, the track would take it on a
    // click and answer the arrows with its own steps.
    setFocusPolicy(Qt::NoFocus);
    m_track->setFocusPolicy(Qt::NoFocus);
    m_track->setTracking(true);
    m_track->setPageStep(ticksPerUnit / 10);
    m_track->setSingleStep(ticksPerUnit / 100);
    setRange(m_min, m_max);

    connect(m_track, &QSlider::valueChanged, this, [this](int position) {
        // The level of a position is the float it always was; the slider holds it as a double.
        m_value = static_cast<double>(
            std::clamp(static_cast<float>(position) / static_cast<float>(ticksPerUnit), m_min, m_max));
        m_percentage->setText(levelPercentText(floatValue()));
        announceValue();
        emit action(this);
    });
}

void KeyRespondingSlider::dress()
{
    if (m_dressed)
        return;
    m_dressed = true;
    const QIcon sun = imageNamed(QStringLiteral("menuImgTemplate"));
    m_smallSun->setPixmap(sun.pixmap(QSize(10, 10)));
    m_largeSun->setPixmap(sun.pixmap(QSize(16, 16)));
    // Of a fixed width that "100%" fits in, so that the track never moves as the text changes.
    m_percentage->setFixedWidth(
        std::max(percentageWidth, m_percentage->fontMetrics().horizontalAdvance(levelPercentText(2.0f)) + 2));
}

QSize KeyRespondingSlider::sizeHint() const
{
    const_cast<KeyRespondingSlider*>(this)->dress();
    return QWidget::sizeHint();
}

QSize KeyRespondingSlider::minimumSizeHint() const
{
    const_cast<KeyRespondingSlider*>(this)->dress();
    return QWidget::minimumSizeHint();
}

void KeyRespondingSlider::showEvent(QShowEvent* event)
{
    dress();
    bringUpToDate();
    QWidget::showEvent(event);
}

void KeyRespondingSlider::bringUpToDate() const
{
    if (m_outOfDate)
        const_cast<KeyRespondingSlider*>(this)->showValue();
}

void KeyRespondingSlider::setFloatValue(float value)
{
    setDoubleValue(static_cast<double>(value));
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
    if (std::isnan(value))
        return;
    m_value = std::clamp(value, static_cast<double>(m_min), static_cast<double>(m_max));
    if (isVisible())
        showValue();
    else
        m_outOfDate = true;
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
    setDoubleValue(m_value);
}

void KeyRespondingSlider::showValue()
{
    m_outOfDate = false;
    {
        const QSignalBlocker blocker(m_track);
        m_track->setValue(static_cast<int>(std::lround(m_value * ticksPerUnit)));
    }
    m_percentage->setText(levelPercentText(floatValue()));
    announceValue();
}

void KeyRespondingSlider::announceValue()
{
    QAccessibleValueChangeEvent event(m_track, levelPercent(floatValue()));
    QAccessible::updateAccessibility(&event);
}
