#pragma once

#include <QList>
#include <QObject>
#include <QRectF>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QScreen;

// The screens attached now, their frames in global desktop coordinates (x, y, width, height).
// Main thread only.
class ScreenList {
public:
    virtual ~ScreenList() = default;

    // The frame of the main (primary) screen, or nothing when there is none.
    virtual std::optional<QRectF> mainScreenFrame() const = 0;

    // The frames of all screens, in the platform's order.
    virtual QList<QRectF> screenFrames() const = 0;

    // From now on `handler` runs on the main thread after the screen set has changed: a screen
    // added or removed, one that moved or changed size, another primary screen. It replaces the
    // handler given before; an empty one stops the calls. The frames above give the new set.
    virtual void onScreensChanged(std::function<void()> handler) = 0;

    // The name of the screen (QScreen::name()) that shows the monitor plugged into the DRM
    // connector `connector` ("card0-DP-3") whose EDID is `edid`; empty where none is known.
    // Here: the connector's own name ("DP-3"), as Wayland compositors and X's modesetting driver
    // name their screens.
    virtual QString screenShowing(const std::string& connector, const std::vector<std::uint8_t>& edid) const;
};

// The name a DRM connector's screen has where screens are named as the kernel names connectors:
// "card0-DP-3" is "DP-3"; empty where `connector` is none.
QString connectorScreenName(const std::string& connector);

// The smallest rectangle containing both; a rectangle with zero or negative width or height
// is ignored, and two such rectangles give the zero rectangle.
QRectF unionRect(const QRectF& a, const QRectF& b);

// Screens as Qt reports them.
class QtScreenList final : public ScreenList {
public:
    // `screenWithEdid` names the screen showing a monitor's EDID where the platform can tell
    // (X11's RandR outputs); empty where it cannot.
    explicit QtScreenList(std::function<QString(const std::vector<std::uint8_t>& edid)> screenWithEdid = {});

    std::optional<QRectF> mainScreenFrame() const override;
    QList<QRectF> screenFrames() const override;
    void onScreensChanged(std::function<void()> handler) override;
    // The connector's name where a screen has it, else the screen that shows the EDID, else the
    // connector's name all the same (a screen attached later may carry it).
    QString screenShowing(const std::string& connector, const std::vector<std::uint8_t>& edid) const override;

private:
    void follow(QScreen* screen);

    std::function<QString(const std::vector<std::uint8_t>&)> m_screenWithEdid;
    std::function<void()> m_handler;
    // The receiver of Qt's screen signals; its connections end with it.
    std::unique_ptr<QObject> m_context;
};
