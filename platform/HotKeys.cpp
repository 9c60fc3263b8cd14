/*
 * Translates hot keys between their forms and passes on their presses and state changes. A
 * preferences value becomes a ShortcutRecord only if both entries pass recordEntry, and toMap
 * writes the entries that from reads. One table, namedKeys, serves both fromQtKey and displayName,
 * so a row added there gives a key its keysym and its name together; ranges computed from the code
 * cover the function keys and plain characters. The display texts put the modifiers before the
 * key's name.
 */
#include "HotKeys.h"

#include <QCoreApplication>

#include <array>
#include <utility>

namespace {
bool recordEntry(const QVariantMap& record, const char* name, qlonglong* value)
{
    const QVariant entry = record.value(QString::fromLatin1(name));
    if (!entry.isValid()) {
        *value = 0;
        return true;
    }
    // Going through text takes the number 5 and the text " 5 " alike, while 1.5 turns into "1.5"
    // and fails as no whole number.
    bool ok = false;
    *value = entry.toString().trimmed().toLongLong(&ok);
    return ok && *value >= 0;
}
} // namespace

std::optional<ShortcutRecord> ShortcutRecord::from(const QVariant& value)
{
    // From a number or a text, toMap() makes an empty map, whose missing entries would both read
    // as 0 and so pass as a record.
    if (value.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = value.toMap();
    qlonglong keyCode = 0;
    qlonglong flags = 0;
    if (!recordEntry(map, keyCodeEntry, &keyCode) || !recordEntry(map, modifierFlagsEntry, &flags))
        return std::nullopt;
    // recordEntry has refused negative numbers, so the cast to unsigned keeps the value.
    return ShortcutRecord { keyCode, static_cast<std::uint64_t>(flags) };
}

QVariantMap ShortcutRecord::toMap() const
{
    return {
        { QString::fromLatin1(keyCodeEntry), static_cast<qlonglong>(keyCode) },
        { QString::fromLatin1(modifierFlagsEntry), static_cast<qulonglong>(modifierFlags) },
    };
}

HotKey::HotKey(QString identifier, KeyCombo combo)
    : m_identifier(std::move(identifier))
    , m_combo(combo)
{
}

void HotKey::fire()
{
    // Calling an empty std::function throws, so a hot key without an action ignores the press.
    if (m_action)
        m_action(this);
}

void HotKey::setState(HotKeyState state)
{
    if (state == m_state)
        return;
    // Stored before the handler runs, so that a handler asking state() sees the new state and a
    // nested call with the same state ends above.
    m_state = state;
    if (m_stateHandler)
        m_stateHandler(state);
}

namespace {

// Both lookups stop at the first row that matches, so a second row for the same key or keysym
// would have no effect on that lookup.
struct NamedKey {
    int qtKey;
    std::uint32_t keysym;
    const char* name; // null: the Qt key's own text
};

// Arrows as on key caps; the keyboard's special keys by what they do, in the translation's words.
constexpr std::array namedKeys {
    NamedKey { Qt::Key_Up, 0xff52, "↑" },
    NamedKey { Qt::Key_Down, 0xff54, "↓" },
    NamedKey { Qt::Key_Left, 0xff51, "←" },
    NamedKey { Qt::Key_Right, 0xff53, "→" },
    NamedKey { Qt::Key_PageUp, 0xff55, QT_TRANSLATE_NOOP("Keys", "Page Up") },
    NamedKey { Qt::Key_PageDown, 0xff56, QT_TRANSLATE_NOOP("Keys", "Page Down") },
    NamedKey { Qt::Key_Home, 0xff50, QT_TRANSLATE_NOOP("Keys", "Home") },
    NamedKey { Qt::Key_End, 0xff57, QT_TRANSLATE_NOOP("Keys", "End") },
    NamedKey { Qt::Key_Insert, 0xff63, QT_TRANSLATE_NOOP("Keys", "Insert") },
    NamedKey { Qt::Key_Delete, 0xffff, QT_TRANSLATE_NOOP("Keys", "Delete") },
    NamedKey { Qt::Key_Backspace, 0xff08, QT_TRANSLATE_NOOP("Keys", "Backspace") },
    NamedKey { Qt::Key_Escape, 0xff1b, QT_TRANSLATE_NOOP("Keys", "Esc") },
    NamedKey { Qt::Key_Tab, 0xff09, QT_TRANSLATE_NOOP("Keys", "Tab") },
    NamedKey { Qt::Key_Return, 0xff0d, QT_TRANSLATE_NOOP("Keys", "Return") },
    NamedKey { Qt::Key_Enter, 0xff8d, QT_TRANSLATE_NOOP("Keys", "Enter") },
    NamedKey { Qt::Key_Space, 0x20, QT_TRANSLATE_NOOP("Keys", "Space") },
    NamedKey { Qt::Key_Pause, 0xff13, QT_TRANSLATE_NOOP("Keys", "Pause") },
    NamedKey { Qt::Key_Print, 0xff61, QT_TRANSLATE_NOOP("Keys", "Print") },
    NamedKey { Qt::Key_MonBrightnessUp, 0x1008ff02, QT_TRANSLATE_NOOP("Keys", "Brightness Up") },
    NamedKey { Qt::Key_MonBrightnessDown, 0x1008ff03, QT_TRANSLATE_NOOP("Keys", "Brightness Down") },
    NamedKey { Qt::Key_KeyboardBrightnessUp, 0x1008ff05, QT_TRANSLATE_NOOP("Keys", "Keyboard Brightness Up") },
    NamedKey { Qt::Key_KeyboardBrightnessDown, 0x1008ff06, QT_TRANSLATE_NOOP("Keys", "Keyboard Brightness Down") },
    NamedKey { Qt::Key_VolumeDown, 0x1008ff11, QT_TRANSLATE_NOOP("Keys", "Volume Down") },
    NamedKey { Qt::Key_VolumeMute, 0x1008ff12, QT_TRANSLATE_NOOP("Keys", "Mute") },
    NamedKey { Qt::Key_VolumeUp, 0x1008ff13, QT_TRANSLATE_NOOP("Keys", "Volume Up") },
    NamedKey { Qt::Key_MediaPlay, 0x1008ff14, QT_TRANSLATE_NOOP("Keys", "Play") },
    NamedKey { Qt::Key_MediaStop, 0x1008ff15, QT_TRANSLATE_NOOP("Keys", "Stop") },
    NamedKey { Qt::Key_MediaPrevious, 0x1008ff16, QT_TRANSLATE_NOOP("Keys", "Previous") },
    NamedKey { Qt::Key_MediaNext, 0x1008ff17, QT_TRANSLATE_NOOP("Keys", "Next") },
    NamedKey { Qt::Key_MediaPause, 0x1008ff31, QT_TRANSLATE_NOOP("Keys", "Pause Media") },
    NamedKey { Qt::Key_Display, 0x1008ff59, QT_TRANSLATE_NOOP("Keys", "Display") },
};

constexpr std::uint32_t firstVendorKey = 0x1008ff00; // the XF86 keys
constexpr std::uint32_t lastVendorKey = 0x1008ffff;

} // namespace

namespace Keysym {

bool standsAlone(std::uint32_t keysym)
{
    // The function keys run without a gap from 0xffbe to 0xffe0, which makes 35 values.
    return (keysym >= F1 && keysym <= F35) || (keysym >= firstVendorKey && keysym <= lastVendorKey);
}

std::uint32_t fromQtKey(int qtKey)
{
    // Space has to be found here: its code 0x20 lies just below the range of the last test.
    for (const NamedKey& key : namedKeys)
        if (key.qtKey == qtKey)
            return key.keysym;
    // F5 is four past F1 in both numberings: 0xffbe + 4 = 0xffc2.
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F35)
        return F1 + static_cast<std::uint32_t>(qtKey - Qt::Key_F1);
    // Letters have lower-case keysyms; digits and punctuation of the Latin-1 range are their code.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return static_cast<std::uint32_t>(qtKey - Qt::Key_A + 'a');
    // Letters have returned above, so their upper-case codes do not pass as keysyms here. Key_1
    // gives 0x31.
    if (qtKey > 0x20 && qtKey < 0x7f)
        return static_cast<std::uint32_t>(qtKey);
    return 0;
}

QString displayName(std::uint32_t keysym)
{
    // The arrows carry no translation mark; translate() hands back unchanged a text it has no
    // translation for.
    for (const NamedKey& key : namedKeys)
        if (key.keysym == keysym)
            return QCoreApplication::translate("Keys", key.name);
    if (keysym >= F1 && keysym <= F35)
        return QStringLiteral("F%1").arg(keysym - F1 + 1);
    // Latin-1 keysyms are their characters.
    if ((keysym > 0x20 && keysym < 0x7f) || (keysym >= 0xa0 && keysym <= 0xff))
        return QString(QChar(static_cast<char16_t>(keysym))).toUpper();
    // Keysyms of other scripts carry their Unicode code point.
    if (keysym >= 0x01000100 && keysym <= 0x0110ffff) {
        // For example 0x0100043b is U+043B, shown in upper case as "Л".
        const char32_t code = keysym - 0x01000000;
        return QString::fromUcs4(&code, 1).toUpper();
    }
    // A key without a known name still gets a text: NumLock shows as "0xff7f".
    return QStringLiteral("0x%1").arg(keysym, 0, 16);
}

} // namespace Keysym

QString modifiersDisplayText(std::uint64_t recordFlags)
{
    QString text;
    const auto add = [&](std::uint64_t bit, const char* name) {
        if (recordFlags & bit)
            text += QCoreApplication::translate("Keys", name) + QLatin1Char('+');
    };
    // The order of these calls is the order on screen, whatever the order of the bits: 0xc0000
    // gives "Ctrl+Alt+".
    add(RecordModifier::Control, "Ctrl");
    add(RecordModifier::Alt, "Alt");
    add(RecordModifier::Shift, "Shift");
    add(RecordModifier::Super, "Super");
    return text;
}

QString comboDisplayText(std::uint32_t keysym, std::uint64_t recordFlags)
{
    return modifiersDisplayText(recordFlags) + Keysym::displayName(keysym);
}
