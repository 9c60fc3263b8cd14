#pragma once

#include "HotKeys.h"

#include <QString>

#include <algorithm>
#include <vector>

// Records registrations in order and fires hot keys on request. Combinations in `taken` fail to
// register, as those another program holds.
class FakeHotKeyRegistry final : public HotKeyRegistry {
public:
    struct Event {
        enum Kind { Register, Unregister } kind;
        QString identifier;
        KeyCombo combo;
    };

    bool registerHotKey(HotKey* hotKey) override
    {
        events.push_back({ Event::Register, hotKey->identifier(), hotKey->combo() });
        if (std::find(taken.begin(), taken.end(), hotKey->combo()) != taken.end())
            return false;
        registered.push_back(hotKey);
        return true;
    }
    void unregisterHotKey(HotKey* hotKey) override
    {
        events.push_back({ Event::Unregister, hotKey->identifier(), hotKey->combo() });
        registered.erase(std::remove(registered.begin(), registered.end(), hotKey), registered.end());
    }
    std::uint32_t unshiftedKeysym(std::uint32_t, int qtKey) const override { return Keysym::fromQtKey(qtKey); }
    bool seesKeysOfEveryWindow() const override { return everyWindow; }

    // The registered hot key with that identifier, or null.
    HotKey* find(const QString& identifier) const
    {
        for (HotKey* hotKey : registered)
            if (hotKey->identifier() == identifier)
                return hotKey;
        return nullptr;
    }
    // Presses the combination: every registered hot key on it fires.
    void press(KeyCombo combo)
    {
        const std::vector<HotKey*> now = registered;
        for (HotKey* hotKey : now)
            if (hotKey->combo() == combo)
                hotKey->fire();
    }

    std::vector<Event> events;
    std::vector<HotKey*> registered;
    std::vector<KeyCombo> taken;
    bool everyWindow = true;
};
