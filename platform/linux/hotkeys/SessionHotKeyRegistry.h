#pragma once

#include "HotKeys.h"

#include <QObject>

#include <memory>
#include <vector>

class PortalHotKeyRegistry;
class X11HotKeyRegistry;

// The hot keys of a session whose holder may change while the program runs: the X11 grabs, or a
// registry of the desktop's (the portal's global shortcuts) once the desktop says it offers one,
// which may be after the start. Until a holder is chosen the hot keys are kept and Waiting; a
// change of holder takes every registered hot key from the old one to the new one, and their
// states follow what the new one says.
//
// The X11 registry is always there: it also tells the keysyms of key events (Qt runs on X11 or
// XWayland) and serves the desktop's registry for them. Main thread only.
class SessionHotKeyRegistry final : public QObject, public HotKeyRegistry {
    Q_OBJECT

public:
    // `x11` tells keysyms; it holds nothing until useX11().
    explicit SessionHotKeyRegistry(std::shared_ptr<X11HotKeyRegistry> x11);
    ~SessionHotKeyRegistry() override;

    // The X11 grabs hold the hot keys from now on.
    void useX11();
    // `desktop` holds them from now on (none: the X11 grabs do).
    void useDesktop(std::unique_ptr<HotKeyRegistry> desktop);
    // The desktop portal's registry holds them from now on. Should it give up on them (the
    // desktop says it offers global shortcuts and then cannot make a session, or binds none), the
    // X11 grabs take them over once the portal's answer has been handled, and desktopGaveUp tells
    // why.
    void usePortal(std::unique_ptr<PortalHotKeyRegistry> portal);
    // Whether a registry of the desktop's holds them.
    bool usesDesktop() const { return m_holder == Holder::Desktop; }
    // Whether no holder has been chosen yet.
    bool holding() const { return m_holder == Holder::None; }

    bool registerHotKey(HotKey* hotKey) override;
    void unregisterHotKey(HotKey* hotKey) override;
    std::uint32_t unshiftedKeysym(std::uint32_t nativeScanCode, int qtKey) const override;
    bool seesKeysOfEveryWindow() const override;

signals:
    // The portal's registry gave up and the X11 grabs hold the hot keys now; `reason` in a few
    // words for the user.
    void desktopGaveUp(const QString& reason);

private:
    enum class Holder { None, X11, Desktop };

    HotKeyRegistry* holder() const;
    void handOver(Holder holder, std::unique_ptr<HotKeyRegistry> desktop);

    std::shared_ptr<X11HotKeyRegistry> m_x11;
    std::unique_ptr<HotKeyRegistry> m_desktop;
    Holder m_holder = Holder::None;
    std::vector<HotKey*> m_registered;
};
