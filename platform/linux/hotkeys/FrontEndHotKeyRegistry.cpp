/*
 * Keeps the list of registered hot keys and passes them to one of two holders: the inner registry,
 * one by one, or the front end, as a map from direction to accelerator. m_handedOver says which of
 * them has the keys, and registering, unregistering and refusals go by it. When the front end's
 * state changes, the old holder is told to let go before the new one is asked. The inner registry
 * can refuse at once, while the front end's refusal arrives later through heldReported.
 */
#include "FrontEndHotKeyRegistry.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>

namespace {
struct ModifierName {
    std::uint64_t bit;
    const char* name;
};
// GTK's accelerator syntax, which the Shell's grab_accelerator parses.
constexpr std::array<ModifierName, 4> modifierNames { {
    { HotKeyModifier::Control, "<Control>" },
    { HotKeyModifier::Alt, "<Alt>" },
    { HotKeyModifier::Shift, "<Shift>" },
    { HotKeyModifier::Super, "<Super>" },
} };
} // namespace

FrontEndHotKeyRegistry::FrontEndHotKeyRegistry(std::unique_ptr<HotKeyRegistry> inner, DesktopFrontEnd& frontEnd)
    : m_inner(std::move(inner))
    , m_frontEnd(frontEnd)
{
    QObject::connect(&m_frontEnd, &DesktopFrontEnd::stateChanged, &m_context, [this] { frontEndStateChanged(); });
    QObject::connect(&m_frontEnd, &DesktopFrontEnd::heldReported, &m_context,
                     [this](const QMap<QString, bool>& held) { heldReported(held); });
    // A front end that is already on need not emit stateChanged again, so its state is read here.
    // The list is still empty, and nothing has to be published.
    m_handedOver = frontEndHolds();
}

FrontEndHotKeyRegistry::~FrontEndHotKeyRegistry() = default;

bool FrontEndHotKeyRegistry::registerHotKey(HotKey* hotKey)
{
    if (!hotKey)
        return false;
    // A hot key the inner registry refuses never enters the list, so a later hand-over does not
    // bring it back.
    if (!m_handedOver && !m_inner->registerHotKey(hotKey))
        return false;
    m_hotKeys.push_back(hotKey);
    if (m_handedOver) {
        // The Shell's answer comes later, and only when it is no.
        hotKey->setState(HotKeyState::Active);
        publish();
    }
    return true;
}

void FrontEndHotKeyRegistry::unregisterHotKey(HotKey* hotKey)
{
    const auto found = std::find(m_hotKeys.begin(), m_hotKeys.end(), hotKey);
    if (found == m_hotKeys.end())
        return;
    // Erased first, since publish sends whatever the list holds.
    m_hotKeys.erase(found);
    if (m_handedOver)
        publish();
    else
        m_inner->unregisterHotKey(hotKey);
}

std::uint32_t FrontEndHotKeyRegistry::unshiftedKeysym(std::uint32_t nativeScanCode, int qtKey) const
{
    return m_inner->unshiftedKeysym(nativeScanCode, qtKey);
}

bool FrontEndHotKeyRegistry::seesKeysOfEveryWindow() const
{
    return frontEndHolds() || m_inner->seesKeysOfEveryWindow();
}

void FrontEndHotKeyRegistry::frontEndStateChanged()
{
    const bool handOver = frontEndHolds();
    // Off and Absent are the same here: a change between them moves nothing.
    if (handOver == m_handedOver)
        return;
    m_handedOver = handOver;
    if (handOver) {
        for (HotKey* hotKey : m_hotKeys) {
            // The inner registry lets go before publish, so that its own grab does not stand in
            // the way of the Shell's.
            m_inner->unregisterHotKey(hotKey);
            hotKey->setState(HotKeyState::Active);
        }
        publish();
        return;
    }
    m_frontEnd.publishHotKeys({});
    // Refused hot keys are collected first, because erasing from m_hotKeys inside the loop would
    // invalidate its iterators.
    std::vector<HotKey*> taken;
    for (HotKey* hotKey : m_hotKeys) {
        // What the inner registry says of it, or, from one that says nothing, that it works.
        hotKey->setState(HotKeyState::Active);
        if (!m_inner->registerHotKey(hotKey))
            taken.push_back(hotKey);
    }
    // Back with the inner registry, a combination it cannot have is as good as unregistered.
    for (HotKey* hotKey : taken) {
        m_hotKeys.erase(std::find(m_hotKeys.begin(), m_hotKeys.end(), hotKey));
        // A more exact reason set by the inner registry, such as NotConfirmed, is kept; Active,
        // set above, or Waiting would wrongly promise a working key.
        if (hotKey->state() == HotKeyState::Active || hotKey->state() == HotKeyState::Waiting)
            hotKey->setState(HotKeyState::Taken);
    }
}

void FrontEndHotKeyRegistry::publish()
{
    // Built anew from the whole list at each call, so an unregistered hot key drops out by its
    // absence.
    DesktopFrontEnd::Accelerators accelerators;
    for (const HotKey* hotKey : m_hotKeys) {
        const QString name = direction(hotKey->identifier());
        if (!name.isEmpty())
            accelerators.insert(name, accelerator(hotKey->combo()));
    }
    m_frontEnd.publishHotKeys(accelerators);
}

void FrontEndHotKeyRegistry::heldReported(const QMap<QString, bool>& held)
{
    // A report that arrives after the keys went back must not mark those the inner registry now
    // holds.
    if (!m_handedOver)
        return;
    // Copied: a refusal handler may reload the hot keys, which changes the list.
    const std::vector<HotKey*> hotKeys = m_hotKeys;
    for (HotKey* hotKey : hotKeys) {
        const auto answer = held.constFind(direction(hotKey->identifier()));
        // Only an explicit false is a refusal; a direction missing from the report leaves the hot
        // key's state as it was.
        if (answer != held.constEnd() && !answer.value())
            hotKey->setState(HotKeyState::Taken);
    }
}

QString FrontEndHotKeyRegistry::accelerator(const KeyCombo& combo)
{
    std::array<char, 64> name {};
    // Checked before the modifiers are added, so that a combination without a key name gives an
    // empty text and not bare modifiers.
    if (combo.keyCode <= 0
        || xkb_keysym_get_name(static_cast<xkb_keysym_t>(combo.keyCode), name.data(), name.size()) <= 0)
        return {};
    QString text;
    // The table fixes the order: Super and Alt with F5 give "<Alt><Super>F5".
    for (const ModifierName& modifier : modifierNames) {
        if (combo.modifiers & modifier.bit)
            text += QLatin1String(modifier.name);
    }
    return text + QString::fromLatin1(name.data());
}

QString FrontEndHotKeyRegistry::direction(const QString& identifier)
{
    if (identifier == QLatin1String("SVUpHotKey"))
        return QStringLiteral("StepUp");
    if (identifier == QLatin1String("SVDownHotKey"))
        return QStringLiteral("StepDown");
    return {};
}
