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
// escapes, a leading @ doubled. Hand edits are read and kept: comments, blank lines, spaces
// around =, bytes that are not UTF-8 in what the program does not set.
namespace PreferencesCodec {

// A value as the store holds it, and its text as the file held it: written back unchanged while
// the value is not set again (a hand-edited "0.50" or a QSettings "@Rect(...)" stays as it was,
// bytes that are not UTF-8 too). Empty fileText: the value is written from `value`; empty
// fileKey: the key from its name.
struct StoredValue {
    QVariant value;
    QByteArray fileText;
    QByteArray fileKey;
    QByteArray commentsBefore; // the comment lines that stood right above the key, each with its \n
};
// Flattened keys: "key" or "group/name".
using Values = QMap<QString, StoredValue>;

// A whole file: its values, and its comment lines where they stood. Group names without the
// slash, "" for the top-level keys.
struct Document {
    Values values;
    QMap<QString, QByteArray> headerComments; // the comment lines right above a group's header
    QMap<QString, QByteArray> groupHeaders; // a header's name as the file wrote it
    QByteArray trailingComments; // after the last key
};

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

// A whole file; lines that are not key=value, group headers or comments are skipped. A comment
// is a line that starts with ; or #, or what follows ; or a blank and # after a value.
Document parseFile(const QByteArray& bytes);

// The file that holds `document`: [General] first, then the groups, keys in order, each comment
// line above the key or header it stood above, the trailing ones at the end.
QByteArray fileContents(const Document& document);

} // namespace PreferencesCodec
