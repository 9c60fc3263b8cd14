/*
 * Keeps the list of registered hot keys and forwards each call to the registry that holds them at
 * the moment. The list outlives any holder: a switch releases every entry from the old registry
 * and registers it with the new one. With no holder chosen, registering only records the hot key,
 * and the first hand-over does the real work.
 */
#include "SessionHotKeyRegistry.h"

#include "PortalHotKeyRegistry.h"
#include "X11HotKeyRegistry.h"

#include <algorithm>
#include <utility>

SessionHotKeyRegistry::SessionHotKeyRegistry(std::shared_ptr<X11HotKeyRegistry> x11)
    : m_x11(std::move(x11))
{
}

SessionHotKeyRegistry::~SessionHotKeyRegistry() = default;

void SessionHotKeyRegistry::useX11()
{
    // A repeated call changes nothing, so grabs already held are not released and made again.
    if (m_holder != Holder::X11)
        handOver(Holder::X11, nullptr);
}

void SessionHotKeyRegistry::useDesktop(std::unique_ptr<HotKeyRegistry> desktop)
{
    // With null turned into X11 here, a Desktop holder has a registry behind it, which handOver
    // relies on when it calls the new holder unchecked.
    if (!desktop) {
        useX11();
        return;
    }
    handOver(Holder::Desktop, std::move(desktop));
}

void SessionHotKeyRegistry::usePortal(std::unique_ptr<PortalHotKeyRegistry> portal)
{
    PortalHotKeyRegistry* holding = portal.get();
    // Queued: the portal's registry is in the middle of its own answer, and goes with the hand-over.
    connect(holding, &PortalHotKeyRegistry::gaveUp, this, [this, holding](const QString& reason) {
        // By the time the queued call runs, another hand-over may have replaced this registry; the
        // pointer is only compared, never followed.
        if (m_holder != Holder::Desktop || m_desktop.get() != holding)
            return;
        useX11();
        emit desktopGaveUp(reason);
    }, Qt::QueuedConnection);
    useDesktop(std::move(portal));
}

HotKeyRegistry* SessionHotKeyRegistry::holder() const
{
    switch (m_holder) {
    case Holder::X11:
        return m_x11.get();
    case Holder::Desktop:
        return m_desktop.get();
    case Holder::None:
        break;
    }
    return nullptr;
}

void SessionHotKeyRegistry::handOver(Holder holder, std::unique_ptr<HotKeyRegistry> desktop)
{
    // Calls the old registry directly, since our own unregisterHotKey would erase from the list
    // being walked.
    if (HotKeyRegistry* old = this->holder())
        for (HotKey* hotKey : m_registered)
            old->unregisterHotKey(hotKey);
    // The old desktop registry goes once nothing of it is registered any more.
    std::unique_ptr<HotKeyRegistry> gone = std::exchange(m_desktop, std::move(desktop));
    m_holder = holder;
    HotKeyRegistry* now = this->holder();
    // A copy keeps the loop valid should a state change lead to a hot key being registered or
    // unregistered here.
    const std::vector<HotKey*> registered = m_registered;
    for (HotKey* hotKey : registered) {
        // What the new holder says of it, or, from one that says nothing, that it works.
        hotKey->setState(HotKeyState::Active);
        // A more exact reason from the holder stays: X11 sets NoKey before returning false, and
        // that is not overwritten with Taken. Refused hot keys remain listed, so the next
        // hand-over tries them again.
        if (!now->registerHotKey(hotKey)
            && (hotKey->state() == HotKeyState::Active || hotKey->state() == HotKeyState::Waiting))
            hotKey->setState(HotKeyState::Taken);
    }
}

bool SessionHotKeyRegistry::registerHotKey(HotKey* hotKey)
{
    if (!hotKey)
        return false;
    HotKeyRegistry* now = holder();
    if (!now) {
        if (std::find(m_registered.begin(), m_registered.end(), hotKey) == m_registered.end())
            m_registered.push_back(hotKey);
        hotKey->setState(HotKeyState::Waiting);
        return true;
    }
    if (!now->registerHotKey(hotKey))
        return false;
    // Registering the same hot key twice leaves one entry, so a single unregister removes it.
    if (std::find(m_registered.begin(), m_registered.end(), hotKey) == m_registered.end())
        m_registered.push_back(hotKey);
    return true;
}

void SessionHotKeyRegistry::unregisterHotKey(HotKey* hotKey)
{
    const auto at = std::find(m_registered.begin(), m_registered.end(), hotKey);
    if (at == m_registered.end())
        return;
    m_registered.erase(at);
    if (HotKeyRegistry* now = holder())
        now->unregisterHotKey(hotKey);
}

std::uint32_t SessionHotKeyRegistry::unshiftedKeysym(std::uint32_t nativeScanCode, int qtKey) const
{
    return m_x11->unshiftedKeysym(nativeScanCode, qtKey);
}

bool SessionHotKeyRegistry::seesKeysOfEveryWindow() const
{
    const HotKeyRegistry* now = holder();
    return now ? now->seesKeysOfEveryWindow() : m_x11->seesKeysOfEveryWindow();
}
