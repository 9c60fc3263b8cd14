#include "KeyRespondingSlider.h"

#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace {
// Positions per unit of level: finer than any track is long, so every pixel gives a new level.
constexpr int ticksPerUnit = 1000;
} // namespace

KeyRespondingSlider::KeyRespondingSlider(QWidget* parent)
    : QWidget(parent)
    , m_track(new QSlider(Qt::Horizontal, this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 6, 12, 6);
    layout->addWidget(m_track);
    m_track->setMinimumWidth(200);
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
