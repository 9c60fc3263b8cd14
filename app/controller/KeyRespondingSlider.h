#pragma once

#include <QWidget>

class QLabel;
class QSlider;

// The menu slider. Its value is the brightness level, held in double precision: keyboard steps
// add up in double and only a reader of floatValue narrows the sum, so several steps in a row
// give the double sum, not a sum narrowed at every step. The QSlider inside only shows the
// position, in steps finer than a pixel of its track.
// Every set is limited to the range (0.0 to 2.0 by default). Main thread only.
//
// Given the keyboard focus (the menu does that once it is open), the up and down arrows step the
// level by 0.1 and send the action; Escape goes on to the menu, which closes; every other key
// stops here. It never takes the focus by itself, by click, tab or hover: the arrows reach it
// only once it has been handed the focus.
//
// To assistive technology the track is a slider named "Brightness" whose value is the level's
// percentage, 0 % to 100 %, as the tray's tooltip shows it.
class KeyRespondingSlider : public QWidget {
    Q_OBJECT

public:
    explicit KeyRespondingSlider(QWidget* parent = nullptr);

    float floatValue() const { return static_cast<float>(m_value); }
    double doubleValue() const { return m_value; }
    // Limits `value` to the range and holds it. A NaN is no level and leaves the value alone.
    // Sends no action: only the user's moves do.
    void setFloatValue(float value);
    void setDoubleValue(double value);

    float minValue() const { return m_min; }
    float maxValue() const { return m_max; }
    void setRange(float minValue, float maxValue);

    // The track that shows the value and takes the mouse.
    QSlider* track() const
    {
        bringUpToDate();
        return m_track;
    }
    // The level's percentage beside the track, as the tooltip shows it; follows every change,
    // also while the track is dragged.
    QLabel* percentageLabel() const
    {
        bringUpToDate();
        return m_percentage;
    }

signals:
    // The user moved the slider (sent while dragging and on release) or stepped it with a key.
    void action(KeyRespondingSlider* sender);

protected:
    // The keyboard step: the value read in double precision plus or minus 0.1 (in double
    // precision, no rounding to tenths), limited to the range by the set; modifiers and auto-repeat
    // are not looked at.
    void keyPressEvent(QKeyEvent* event) override;
    // Sized and shown only once the suns are drawn and the percentage's width is fitted (dress).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    void showEvent(QShowEvent* event) override;

private:
    // Shows the value on the track and the percentage, and tells assistive technology. While the
    // slider is hidden (the menu closed) a set only marks them out of date: they are brought up
    // to date when it is shown, or when someone asks for them. A level changed from a script or
    // a hot key then costs no widget work that nobody sees.
    void showValue();
    void bringUpToDate() const;
    // Draws the suns and fits the percentage's width to its font, once: before the first size is
    // asked for. Fonts and icons cost the start several milliseconds, and a menu that is never
    // opened needs neither.
    void dress();
    // Tells assistive technology the level's percentage (see LevelText.h).
    void announceValue();

    QSlider* m_track = nullptr;
    QLabel* m_percentage = nullptr;
    QLabel* m_smallSun = nullptr;
    QLabel* m_largeSun = nullptr;
    bool m_dressed = false;
    bool m_outOfDate = false; // a set while hidden has not been shown
    float m_min = 0.0f;
    float m_max = 2.0f;
    double m_value = 0.0;
};
