#pragma once

#include "HotKeys.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <vector>

class QDBusObjectPath;

// Global hot keys through the desktop portal's GlobalShortcuts interface, for Wayland sessions
// whose desktop offers it.
//
// The portal binds a session's shortcuts once and cannot unbind them, so every change of the
// registered hot keys is bound through a new session and the old one is closed. The changes of
// one turn of the event loop (the controller unregisters and registers both directions in a row)
// make one session with all hot keys registered at its end. Where the desktop keeps the shortcuts
// of closed sessions in kglobalaccel (KDE), those of our earlier sessions are removed before a
// new session is made, so that they neither hold the keys nor come back in a later run.
//
// registerHotKey accepts a combination as soon as the request can be sent; the desktop answers
// later, possibly after asking the user. When it says no (the user cancelled, it failed, or the
// shortcut is missing from what it bound), the hot key is told through HotKey::refuse(). The
// portal's Activated signal fires the hot key on the main thread.
class PortalHotKeyRegistry final : public QObject, public HotKeyRegistry, protected QDBusContext {
    Q_OBJECT

public:
    using KeysymSource = std::function<std::uint32_t(std::uint32_t nativeScanCode, int qtKey)>;

    // Whether the portal on `bus` offers global shortcuts: its interface's version property can
    // be read.
    static bool isOffered(const QDBusConnection& bus);

    // The desktop portal on `bus`. `keysyms` tells the keysym of a key event (the X11 keymap where
    // Qt runs on XWayland); without it the Qt key decides.
    explicit PortalHotKeyRegistry(QDBusConnection bus, KeysymSource keysyms = {});
    // Leaves the session as it is, like any hot key at the end of a run: the portal ends a
    // session whose caller leaves the bus.
    ~PortalHotKeyRegistry() override = default;

    bool registerHotKey(HotKey* hotKey) override;
    void unregisterHotKey(HotKey* hotKey) override;
    std::uint32_t unshiftedKeysym(std::uint32_t nativeScanCode, int qtKey) const override;

    // A combination in the portal's shortcut syntax: "CTRL+ALT+Up", "LOGO+SHIFT+F5".
    static QString preferredTrigger(KeyCombo combo);

    // The session whose shortcuts fire now; empty before the first one is made.
    QString sessionHandle() const { return m_session; }

private slots:
    void requestAnswered(uint response, const QVariantMap& results);
    void activated(const QDBusObjectPath& session, const QString& shortcutId, qulonglong timestamp,
                   const QVariantMap& options);

private:
    enum class Step { None, Releasing, CreatingSession, Binding };

    void scheduleRebind();
    void rebind();
    void closeSession();
    // Takes the shortcuts of our earlier sessions out of kglobalaccel, where the desktop has it,
    // then makes the session of the registered hot keys.
    void releaseEarlierSessions();
    void createSession();
    // Sends `method` of the GlobalShortcuts interface, with a handle_token of its own in the
    // options (the last argument), after subscribing to the Response of its predicted request.
    void sendRequest(const QString& method, QList<QVariant> arguments, Step step);
    void watchRequest(const QString& path);
    void bindShortcuts();
    void bound(uint response, const QVariantMap& results);
    void refuseAll(const std::vector<HotKey*>& hotKeys);
    static QString tokenPrefix(const char* what);
    QString nextToken(const char* what);

    QDBusConnection m_bus;
    KeysymSource m_keysyms;
    bool m_listening = false;
    std::vector<HotKey*> m_registered;
    // The hot keys of the session being made, and of the one whose shortcuts are bound.
    std::vector<HotKey*> m_binding;
    std::vector<HotKey*> m_bound;
    // The identifiers of every hot key registered in this run: the shortcuts earlier sessions hold.
    QStringList m_identifiers;
    QString m_session;
    QString m_pendingSession;
    QString m_request;
    Step m_step = Step::None;
    bool m_changed = false;
    bool m_scheduled = false;
};
