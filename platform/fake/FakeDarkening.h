#pragma once

#include "Darkening.h"

#include <QHash>

#include <vector>

// A darkening that holds its state in memory and records every call, in order, for tests. It
// darkens through a window unless the test says otherwise.
class FakeDarkening final : public Darkening {
public:
    enum class Kind { frame, show, hide, opacity };
    struct Call {
        Kind kind;
        float value = 0.0f; // of an opacity call: the value passed, bit for bit
        QRectF rect;        // of a frame call
    };

    void setFrame(const QRectF& frame) override
    {
        m_frame = frame;
        calls.push_back({ Kind::frame, 0.0f, frame });
    }
    void show() override
    {
        m_shown = way() != Way::none;
        calls.push_back({ Kind::show, 0.0f, {} });
    }
    void hide() override
    {
        m_shown = false;
        calls.push_back({ Kind::hide, 0.0f, {} });
    }
    bool isShown() const override { return m_shown; }
    void setOpacity(float opacity) override
    {
        m_opacity = opacity;
        calls.push_back({ Kind::opacity, opacity, {} });
    }
    float opacity() const override { return m_opacity; }
    void setScreenOpacity(const QString& screen, std::optional<float> opacity) override
    {
        if (opacity)
            screenOpacities.insert(screen, *opacity);
        else
            screenOpacities.remove(screen);
    }
    bool darkensScreensApart() const override { return screensApart; }
    Way way() const override { return darkeningWay; }
    QString problem() const override
    {
        return darkeningWay == Way::none ? QStringLiteral("The fake session has no display to darken.") : QString();
    }

    QRectF frame() const { return m_frame; }

    std::vector<Call> calls;
    QHash<QString, float> screenOpacities;
    // Whether it plays a darkening that darkens screens apart.
    bool screensApart = true;
    // What the session offers; Way::none plays one that cannot darken.
    Way darkeningWay = Way::window;

private:
    QRectF m_frame;
    float m_opacity = 0.0f;
    bool m_shown = false;
};
