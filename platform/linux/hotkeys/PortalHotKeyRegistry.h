#pragma once

#include "HotKeys.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QTimer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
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
// registerHotKey accepts a combination as soon as the request can be sent, and the hot key is
// Waiting; the desktop answers later, possibly after asking the user. A bound shortcut is Active;
// one the desktop says no to (the user cancelled, it failed, or the shortcut is missing from what
// it bound) is NotConfirmed; one whose request found no answer within its bound is NoAnswer. The
// portal's Activated signal fires the hot key on the main thread.
//
// The exchange is an explicit state machine (see the table in the .cpp): one request at a time,
// each under a timeout of its own; changes made meanwhile are bound once it ends. The portal
// leaving the bus and coming back (NameOwnerChanged), and the desktop closing our session
// (Closed), are transitions back to binding. The tokens of requests and sessions are counted per
// registry, from 1: one registry per bus connection.
class PortalHotKeyRegistry final : public QObject, public HotKeyRegistry, protected QDBusContext {
    Q_OBJECT

public:
    using KeysymSource = std::function<std::uint32_t(std::uint32_t nativeScanCode, int qtKey)>;

    struct Timing {
        // How long a request may go unanswered: kglobalaccel's, making a session; and binding its
        // shortcuts, where the desktop may ask the user first.
        std::chrono::milliseconds answer { 10000 };
        std::chrono::milliseconds confirmation { 60000 };
    };

    enum class State {
        // No session, nothing asked: nothing registered, or the last request ended without one.
        Idle,
        // Our earlier sessions' shortcuts are being taken out of kglobalaccel.
        Releasing,
        CreatingSession,
        Binding,
        // The session's shortcuts are bound and fire.
        Bound,
        // The portal has left the bus; its return binds again.
        PortalGone,
    };

    // The desktop portal on `bus`. `keysyms` tells the keysym of a key event (the X11 keymap where
    // Qt runs on XWayland); without it the Qt key decides.
    PortalHotKeyRegistry(QDBusConnection bus, KeysymSource keysyms, Timing timing);
    explicit PortalHotKeyRegistry(QDBusConnection bus, KeysymSource keysyms = {})
        : PortalHotKeyRegistry(std::move(bus), std::move(keysyms), Timing {})
    {
    }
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
    State state() const { return m_state; }

signals:
    // The desktop cannot hold any of our shortcuts through this portal: it could not make a
    // session, or the session bound none of them for a reason other than the user's no. Says
    // `reason` in a few words for the user. Each time it happens; a receiver that ends the registry
    // connects with a queued connection.
    void gaveUp(const QString& reason);

private slots:
    void requestAnswered(uint response, const QVariantMap& results);
    void activated(const QDBusObjectPath& session, const QString& shortcutId, qulonglong timestamp,
                   const QVariantMap& options);
    void sessionClosed(const QVariantMap& details);

private:
    enum class Event {
        Changed,
        Released,
        Answered,
        Refused,
        TimedOut,
        NothingToBind,
        PortalLeft,
        PortalCame,
        SessionClosed,
    };
    struct Transition {
        State from;
        Event event;
        State to;
        void (PortalHotKeyRegistry::*action)();
    };
    static const Transition transitions[];

    // Runs the transition of `event` from the current state; an event without one is dropped
    // (a change during a request is bound once the request ends). Events raised by an action are
    // handled after it.
    void handle(Event event);
    void scheduleChange();

    // The actions of the transitions.
    void releaseEarlierSessions();
    void closeSessionAndRelease();
    void createSession();
    void bindShortcuts();
    void takeBound();
    void refuseBinding();
    void giveUpBinding();
    void forgetPortal();
    void lostSession();

    void closeSession(const QString& handle);
    void setSession(const QString& handle);
    // Sends `method` of the GlobalShortcuts interface, with a handle_token of its own in the
    // options (the last argument), after subscribing to the Response of its predicted request.
    void sendRequest(const QString& method, QList<QVariant> arguments, std::chrono::milliseconds timeout);
    void watchRequest(const QString& path);
    void setStates(const std::vector<HotKey*>& hotKeys, HotKeyState state);
    static QString tokenPrefix(const char* what);
    QString nextToken(const char* what);

    QDBusConnection m_bus;
    KeysymSource m_keysyms;
    Timing m_timing;
    bool m_listening = false;
    State m_state = State::Idle;
    std::vector<Event> m_events;
    bool m_handling = false;
    QTimer m_timeout;
    std::vector<HotKey*> m_registered;
    // The hot keys of the session being made, and of the one whose shortcuts are bound.
    std::vector<HotKey*> m_binding;
    std::vector<HotKey*> m_bound;
    // The identifiers of every hot key registered in this run: the shortcuts earlier sessions hold.
    QStringList m_identifiers;
    QString m_session;
    QString m_pendingSession;
    QString m_request;
    // The response and results of the request that was answered, for the action that takes them;
    // a request the portal answered with an error counts as failed (2).
    uint m_response = 0;
    QVariantMap m_results;
    // A change waits for the end of the request under way.
    bool m_changed = false;
    bool m_scheduled = false;
    // kglobalaccel's answers to an earlier release are not taken.
    int m_release = 0;
    int m_tokens = 0;
};
