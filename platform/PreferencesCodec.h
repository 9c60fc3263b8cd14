#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringView>
#include <QVariant>

// The preferences file's format: QSettings' IniFormat, read and written by our own code. Pure
// functions, any thread.
//
// The file: [General] for top-level keys, a [group] per dictionary, QSettings' quoting and
// escapes, a leading @ doubled. Hand edits are read: comments, blank lines, spaces around =.
namespace PreferencesCodec {

// A value as the store holds it, and its text as the file held it: written back unchanged while
// the value is not set again (a hand-edited "0.50" or a QSettings "@Rect(...)" stays as it was).
// Empty fileText: the value is written from `value`.
struct StoredValue {
    QVariant value;
    QByteArray fileText;
};
// Flattened keys: "key" or "group/name".
using Values = QMap<QString, StoredValue>;

// Text as a 32-bit float, rounded as the C library reads it: a decimal float (or inf, nan) with
// an optional sign and blanks around it; false (and `*value` untouched) for anything else.
bool floatFromText(const QString& text, float* value);

// Whether the file can hold `value` under one key: a boolean, integer, float, double, text or
// byte array, or a list of those.
bool isWritableValue(const QVariant& value);

// `value` as QSettings writes it after the =: floats and doubles in their shortest round-trip
// form, a list as "a, b", an empty list as @Invalid(), text escaped and quoted where needed.
QByteArray valueText(const QVariant& value);

// A key or group name as QSettings writes it: [A-Za-z0-9_.-] as they are, others as %XX or
// %UXXXX.
QByteArray keyText(const QString& key);

// The name a key of the file stands for: %XX and %UXXXX decoded, a backslash as a slash.
QString keyFromText(QStringView raw);

// The value that the text after the = stands for: text, a QStringList for several items or
// an empty list; QSettings' @String() and @ByteArray() marks taken off, other marks kept.
QVariant valueFromText(const QString& raw);

// The values of a whole file; lines that are not key=value, group headers or comments are
// skipped.
Values parseFile(const QByteArray& bytes);

// The file that holds `values`: [General] first, then the groups, keys in order.
QByteArray fileContents(const Values& values);

} // namespace PreferencesCodec
