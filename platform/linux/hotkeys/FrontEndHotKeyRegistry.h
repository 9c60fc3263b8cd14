#pragma once

#include "DesktopFrontEnd.h"
#include "HotKeys.h"

#include <memory>
#include <vector>

// The session's hot-key registry with a desktop front end in front of it: while the front end
// is on (GNOME's Shell extension), the hot keys go to it as accelerators and the inner registry
// grabs nothing, so that the Shell alone holds them and they work whatever window has the
// keyboard; a combination the Shell refuses is refused as taken. While it is off, the inner
// registry (X11 grabs, the portal) holds them. A change of the front end's state moves the
// registered hot keys across. Main thread only.
//
// Presses reach the program through the front end's own calls of StepUp and StepDown, not
// through the hot keys' actions.
class FrontEndHotKeyRegistry final : public HotKeyRegistry {
public:
    // `frontEnd` outlives the registry.
    FrontEndHotKeyRegistry(std::unique_ptr<HotKeyRegistry> inner, DesktopFrontEnd& frontEnd);
    ~FrontEndHotKeyRegistry() override;

    bool registerHotKey(HotKey* hotKey) override;
    void unregisterHotKey(HotKey* hotKey) override;
    std::uint32_t unshiftedKeysym(std::uint32_t nativeScanCode, int qtKey) const override;
    bool seesKeysOfEveryWindow() const override;

    // The hot key's combination as a GTK accelerator ("<Control><Shift>Up"); empty when the
    // keysym has no name.
    static QString accelerator(const KeyCombo& combo);
    // The front end's name of a hot key's direction: "StepUp" for "SVUpHotKey", "StepDown" for
    // "SVDownHotKey"; empty for any other.
    static QString direction(const QString& identifier);

private:
    bool frontEndHolds() const { return m_frontEnd.state() == DesktopFrontEnd::State::On; }
    void frontEndStateChanged();
    void publish();
    void heldReported(const QMap<QString, bool>& held);

    std::unique_ptr<HotKeyRegistry> m_inner;
    DesktopFrontEnd& m_frontEnd;
    std::vector<HotKey*> m_hotKeys; // registered, in order
    bool m_handedOver = false;      // the front end holds m_hotKeys, the inner registry none
    QObject m_context;              // ends the connections with the registry
};
