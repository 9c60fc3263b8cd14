/*
 * Reads and writes preferences as INI text in QSettings' form while keeping comments and the
 * file's own spelling. parseFile walks the bytes once, lets rawValue cut out each value and
 * valueFromText decode it, and stores the decoded value beside its raw bytes. fileContents goes
 * the other way and prefers those raw bytes; valueText and keyText encode only entries that have
 * none. Whoever changes a stored value must therefore also clear or replace its fileText, or the
 * old text is written again. Each escape that the encoding side writes has its counterpart on the
 * decoding side, so the two must change together.
 */
#include "PreferencesCodec.h"

#include <QStringList>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace {

// The shortest text that reads back to the same bits ("0.4" for 0.4f, not "0.400000006").
template <typename Number> QString numberToText(Number value)
{
    // The shortest form of a double takes at most 24 characters, so the buffer suffices and the
    // error code needs no look. Unlike printf, to_chars ignores the locale: the decimal point
    // stays a point.
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
}


// The types that scalarText can put into words. isWritableValue refuses a value of another type,
// alone or inside a list.
bool isScalar(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Float:
    case QMetaType::Double:
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return true;
    default:
        return false;
    }
}

bool isList(const QVariant& value)
{
    return value.typeId() == QMetaType::QStringList || value.typeId() == QMetaType::QVariantList;
}


// A scalar as QSettings turns it into text before escaping: a leading @ marks a type for
// QSettings, so a text of its own that starts with one has it doubled.
QString scalarText(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Float:
        return numberToText(value.toFloat());
    case QMetaType::Double:
        return numberToText(value.toDouble());
    default: {
        QString text = value.toString();
        // "@home" is written as "@@home", and markedValue takes the extra sign off again.
        if (text.startsWith(QLatin1Char('@')))
            text.prepend(QLatin1Char('@'));
        return text;
    }
    }
}

bool isHexDigit(char32_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

QByteArray hexEscape(char32_t c)
{
    // The escape has no fixed width and no end mark: 0x1b gives "\x1b", and a hex digit right
    // after it would be read as part of the number.
    return "\\x" + QByteArray::number(static_cast<uint>(c), 16);
}

// One text in QSettings' INI escaping: C escapes, other control characters as \x (and a hex
// digit right after one escaped too, since QSettings reads hex escapes greedily), UTF-8
// otherwise; quoted when it holds , ; = (list separator, comment, key separator), a # after a
// blank (a comment too) or starts or ends with a space.
void appendEscaped(const QString& text, QByteArray& out)
{
    QByteArray escaped;
    bool needsQuotes = false;
    bool escapeNextHexDigit = false;
    char32_t previous = 0;
    for (const char32_t c : text.toUcs4()) {
        // Outside quotes rawValue would end the value at a comment sign and unescapedItems would
        // split it at a comma.
        if (c == ';' || c == ',' || c == '=' || (c == '#' && (previous == ' ' || previous == '\t')))
            needsQuotes = true;
        previous = c;
        // U+0001 followed by "a" becomes "\x1\x61", since "\x1a" would read back as one character.
        // The flag stays set, because this digit now ends in a hex escape itself.
        if (escapeNextHexDigit && isHexDigit(c)) {
            escaped += hexEscape(c);
            continue;
        }
        escapeNextHexDigit = false;
        switch (c) {
        // unescapedItems reads this one as an octal escape, which is just as greedy: a "7" right
        // after it must become "\x37".
        case '\0': escaped += "\\0"; escapeNextHexDigit = true; break;
        case '\a': escaped += "\\a"; break;
        case '\b': escaped += "\\b"; break;
        case '\f': escaped += "\\f"; break;
        case '\n': escaped += "\\n"; break;
        case '\r': escaped += "\\r"; break;
        case '\t': escaped += "\\t"; break;
        case '\v': escaped += "\\v"; break;
        case '"': escaped += "\\\""; break;
        case '\\': escaped += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                escaped += hexEscape(c);
                escapeNextHexDigit = true;
            } else {
                escaped += QString::fromUcs4(&c, 1).toUtf8();
            }
            break;
        }
    }
    // Reading drops blanks at the ends of an unquoted value. Only spaces need the test, as a tab
    // has become "\t" by now.
    if (needsQuotes || escaped.startsWith(' ') || escaped.endsWith(' '))
        out += '"' + escaped + '"';
    else
        out += escaped;
}




bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// The text after "=" up to the end of the line or a comment (outside quotes, ";" anywhere, "#"
// after a blank: "#ff0000" is a value); a backslash at the end of a line continues the value on
// the next one. Bytes as they are, UTF-8 or not. `at` moves past the line.
QByteArray rawValue(const QByteArray& text, qsizetype& at)
{
    // Scans to the end of the line even after a comment has begun; `end` remembers where the first
    // comment sign stood, so "1 ; note" yields "1".
    const qsizetype start = at;
    bool quoted = false;
    qsizetype end = -1;
    while (at < text.size()) {
        const char c = text[at];
        // Skipping the escaped character along with its backslash keeps an escaped quote from
        // toggling `quoted`, and an escaped line break from ending the value.
        if (c == '\\' && at + 1 < text.size()) {
            at += 2;
            // A line break of "\r\n" is two bytes but one break; both belong to the continuation.
            if (text[at - 1] == '\r' && at < text.size() && text[at] == '\n')
                ++at;
            continue;
        }
        if (c == '\n' || c == '\r')
            break;
        if (c == '"')
            quoted = !quoted;
        else if (!quoted && end < 0 && (c == ';' || (c == '#' && at > start && isBlank(text[at - 1]))))
            end = at;
        ++at;
    }
    const qsizetype stop = end < 0 ? at : end;
    // From a "\r" this moves on to the "\n". On a last line without a line break `at` ends one
    // past the size, which parseFile's loop condition takes as the end.
    while (at < text.size() && text[at] != '\n')
        ++at;
    ++at;
    return text.mid(start, stop - start).trimmed();
}

// The character a one-letter C escape stands for; 0 when `c` names none.
char simpleEscape(char16_t c)
{
    // 0 is free to mean "none" because a null character is written as the octal escape "\0", which
    // the caller decodes itself.
    switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '"': return '"';
    case '?': return '?';
    case '\'': return '\'';
    case '\\': return '\\';
    default: return 0;
    }
}

// A value in QSettings' INI escaping: items separated by commas outside quotes, blanks around
// each item dropped unless quoted or escaped, C, hex and octal escapes.
QStringList unescapedItems(const QString& raw)
{
    QStringList items;
    QString item;
    qsizetype kept = 0; // the part of `item` that ends with quoted or escaped text
    bool quoted = false;
    // Cuts trailing blanks, but never into the first `kept` characters. In "a " , b with the
    // quotes around the first item, the quoted blank sets `kept` to 2, so the blank before the
    // comma goes and the one inside the quotes stays.
    const auto finishItem = [&] {
        qsizetype length = item.size();
        while (length > kept && isBlank(item[length - 1]))
            --length;
        items += item.left(length);
        item.clear();
        kept = 0;
    };
    qsizetype i = 0;
    const auto skipBlanks = [&] {
        while (i < raw.size() && isBlank(raw[i]))
            ++i;
    };
    skipBlanks();
    while (i < raw.size()) {
        const QChar c = raw[i++];
        if (c == QLatin1Char('"')) {
            quoted = !quoted;
            // Text up to a quote is fixed from here on, blanks included.
            kept = item.size();
        } else if (c == QLatin1Char(',') && !quoted) {
            finishItem();
            skipBlanks();
        } else if (c == QLatin1Char('\\')) {
            // A backslash at the very end stands for nothing.
            if (i >= raw.size())
                break;
            const QChar e = raw[i++];
            // Tried before the numeric escapes; the letters it knows include neither x nor a
            // digit, so the two branches do not compete.
            if (const char simple = simpleEscape(e.unicode())) {
                item += QLatin1Char(simple);
            } else if (e == QLatin1Char('x') || (e >= QLatin1Char('0') && e <= QLatin1Char('7'))) {
                const bool hex = e == QLatin1Char('x');
                uint code = hex ? 0 : static_cast<uint>(e.unicode() - '0');
                // Takes as many digits as follow. For "\x1F" the code goes from 1 to 1 * 16 + 15 =
                // 31; the bit 0x20 turns an upper-case letter into its lower-case form first.
                while (i < raw.size()) {
                    const char16_t d = raw[i].unicode();
                    if (hex && isHexDigit(d))
                        code = code * 16 + static_cast<uint>(QChar(d).isDigit() ? d - '0' : (d | 0x20) - 'a' + 10);
                    else if (!hex && d >= '0' && d <= '7')
                        code = code * 8 + static_cast<uint>(d - '0');
                    else
                        break;
                    ++i;
                }
                // appendEscaped writes hex escapes for ASCII characters only, and those fit into
                // one QChar.
                item += QChar(static_cast<char16_t>(code));
            } else if (e == QLatin1Char('\n') || e == QLatin1Char('\r')) {
                // The second half of a two-character line break is dropped too. Two equal
                // characters are two breaks, so the second one stays.
                if (i < raw.size() && (raw[i] == QLatin1Char('\n') || raw[i] == QLatin1Char('\r')) && raw[i] != e)
                    ++i;
            }
            // An escaped blank counts as content, so finishItem must not cut it.
            kept = item.size();
        } else {
            item += c;
        }
    }
    // Runs for an empty text too, so the result has at least one item, possibly an empty one.
    finishItem();
    return items;
}

// QSettings' type marks that mean plain text or nothing; other marks (binary variants, rects)
// stay as their text.
QVariant markedValue(const QString& text)
{
    if (!text.startsWith(QLatin1Char('@')))
        return text;
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    // For "@String(ab)" the mark is 8 of 11 characters; less the closing bracket, 2 remain: "ab".
    for (const QLatin1String mark : { QLatin1String("@String("), QLatin1String("@ByteArray(") })
        if (text.startsWith(mark) && text.endsWith(QLatin1Char(')')))
            return text.mid(mark.size(), text.size() - mark.size() - 1);
    return text;
}

} // namespace

namespace PreferencesCodec {

// Takes the whole text or nothing, and leaves `*value` alone on failure. "inf" and "nan" count as
// numbers for from_chars, so a caller that needs a finite value has to check for it.
bool floatFromText(const QString& text, float* value)
{
    const std::string latin = text.trimmed().toStdString();
    if (latin.empty())
        return false;
    const char* begin = latin.data();
    const char* end = begin + latin.size();
    // from_chars accepts a leading minus but no plus.
    if (*begin == '+')
        ++begin;
    float parsed = 0.0f;
    const auto result = std::from_chars(begin, end, parsed);
    // The end check refuses a number with something after it, such as "0.4x"; the error code
    // refuses one beyond the range of a float.
    if (result.ec != std::errc() || result.ptr != end)
        return false;
    *value = parsed;
    return true;
}

bool isWritableValue(const QVariant& value)
{
    if (isScalar(value))
        return true;
    if (!isList(value))
        return false;
    const QVariantList items = value.toList();
    // Lists within lists fail here, as a list is no scalar. An empty list passes, and valueText
    // has a mark for it.
    return std::all_of(items.cbegin(), items.cend(), isScalar);
}

QByteArray valueText(const QVariant& value)
{
    QByteArray out;
    if (!isList(value)) {
        appendEscaped(scalarText(value), out);
        return out;
    }
    const QVariantList items = value.toList();
    // Empty text would read back as one empty string. A real string "@Invalid()" stays distinct,
    // since scalarText doubles its sign.
    if (items.isEmpty())
        return QByteArrayLiteral("@Invalid()");
    for (const QVariant& item : items) {
        if (!out.isEmpty())
            out += ", ";
        appendEscaped(scalarText(item), out);
    }
    return out;
}

QByteArray keyText(const QString& key)
{
    QByteArray out;
    // Works on UTF-16 units: "é" becomes "%E9", an arrow U+2192 "%U2192", and a character beyond
    // 16 bits two escapes that keyFromText joins again. A slash inside the key becomes "%2F".
    for (const QChar qc : key) {
        const char16_t c = qc.unicode();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
            || c == '.')
            out += static_cast<char>(c);
        else if (c <= 0xff)
            out += '%' + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
        else
            out += "%U" + QByteArray::number(c, 16).rightJustified(4, '0').toUpper();
    }
    return out;
}

QString keyFromText(QStringView raw)
{
    QString key;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw[i];
        // QSettings writes the slash of a nested key as a backslash.
        if (c == QLatin1Char('\\')) {
            key += QLatin1Char('/');
            continue;
        }
        if (c == QLatin1Char('%')) {
            const bool wide = i + 1 < raw.size() && raw[i + 1] == QLatin1Char('U');
            const qsizetype digits = wide ? 4 : 2;
            const qsizetype first = i + (wide ? 2 : 1);
            bool ok = false;
            // The length test comes first, so a "%" too near the end is not decoded. It then stays
            // in the key as a plain character, as does one without a hex number after it.
            const uint code = first + digits <= raw.size() ? raw.mid(first, digits).toUInt(&ok, 16) : 0;
            if (ok) {
                key += QChar(static_cast<char16_t>(code));
                // Stops on the last digit; the loop's own step moves past it.
                i = first + digits - 1;
                continue;
            }
        }
        key += c;
    }
    return key;
}

QVariant valueFromText(const QString& raw)
{
    const QStringList items = unescapedItems(raw);
    // The file has no mark for a list of one item, so a single item reads as a plain value.
    if (items.size() == 1) {
        if (items[0] == QLatin1String("@Invalid()"))
            return QStringList();
        return markedValue(items[0]);
    }
    QStringList texts;
    for (const QString& item : items)
        texts += markedValue(item).toString();
    return texts;
}

Document parseFile(const QByteArray& text)
{
    Document document;
    QString group; // "" or "name/"
    // Gathered until the next header or key takes them over, so a comment belongs to what follows
    // it.
    QByteArray comments; // comment lines not yet given a place
    qsizetype at = 0;
    while (at < text.size()) {
        // Blank lines are not stored; fileContents puts its own between the groups.
        while (at < text.size() && (isBlank(text[at]) || text[at] == '\r' || text[at] == '\n'))
            ++at;
        if (at >= text.size())
            break;
        const qsizetype lineEnd = [&] {
            const qsizetype n = text.indexOf('\n', at);
            return n < 0 ? text.size() : n;
        }();
        const char first = text[at];
        if (first == ';' || first == '#') {
            comments += text.mid(at, lineEnd - at).trimmed() + '\n';
            at = lineEnd + 1;
            continue;
        }
        if (first == '[') {
            const qsizetype close = text.indexOf(']', at);
            // Without a closing bracket on this line the name runs to the line's end, rather than
            // to a bracket further down.
            const QByteArray rawName = text.mid(at + 1, (close < 0 || close > lineEnd ? lineEnd : close) - at - 1);
            const QString name = QString::fromUtf8(rawName);
            // [General] holds the keys without a group, so it adds no prefix. A group really
            // called General is spelled [%General] in the file.
            if (name.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                group.clear();
            else if (name.compare(QLatin1String("%General"), Qt::CaseInsensitive) == 0)
                group = QStringLiteral("General/");
            else
                group = keyFromText(name) + QLatin1Char('/');
            const QString groupName = group.chopped(group.isEmpty() ? 0 : 1);
            // The first spelling of a header is kept. A group that appears twice ends up under one
            // header, with the comments of both.
            if (!group.isEmpty() && !document.groupHeaders.contains(groupName))
                document.groupHeaders.insert(groupName, rawName);
            document.headerComments[groupName] += std::exchange(comments, {});
            at = lineEnd + 1;
            continue;
        }
        const qsizetype equals = text.indexOf('=', at);
        // An "=" beyond the line's end belongs to a later line. This line is then no entry and is
        // dropped, while comments already gathered wait for the next key or header.
        if (equals < 0 || equals > lineEnd) {
            at = lineEnd + 1;
            continue;
        }
        const QByteArray rawKey = text.mid(at, equals - at).trimmed();
        const QString key = group + keyFromText(QString::fromUtf8(rawKey));
        at = equals + 1;
        // Moves `at` past the value, over several lines where it is continued, so `lineEnd` no
        // longer holds after this call.
        const QByteArray raw = rawValue(text, at);
        // When a key is repeated the last value wins, while the comments before each occurrence
        // add up.
        StoredValue& stored = document.values[key];
        stored.value = valueFromText(QString::fromUtf8(raw));
        stored.fileText = raw;
        stored.fileKey = rawKey;
        stored.commentsBefore += std::exchange(comments, {});
    }
    // Comments after the last key or header have nothing to follow and go to the end of the file.
    document.trailingComments = comments;
    return document;
}

QByteArray fileContents(const Document& document)
{
    QMap<QString, QByteArray> groups; // "" for the top-level keys
    for (auto it = document.values.cbegin(); it != document.values.cend(); ++it) {
        const qsizetype slash = it.key().indexOf(QLatin1Char('/'));
        // The bytes from the file come first, so an entry nobody touched keeps its quoting,
        // escapes and number format.
        const QByteArray text = it->fileText.isEmpty() ? valueText(it->value) : it->fileText;
        const QByteArray key = !it->fileKey.isEmpty() ? it->fileKey : keyText(slash < 0 ? it.key() : it.key().mid(slash + 1));
        groups[slash < 0 ? QString() : it.key().left(slash)] += it->commentsBefore + key + '=' + text + '\n';
    }
    // Comments before a header stay with it, also where the group has no key left.
    for (auto it = document.headerComments.cbegin(); it != document.headerComments.cend(); ++it)
        if (!it->isEmpty())
            (void)groups[it.key()];
    QByteArray contents;
    // The map is sorted and the empty name sorts first, so the keys without a group lead the file.
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        if (!contents.isEmpty())
            contents += '\n';
        // Header comments go above the header line, where parseFile will find them again as
        // belonging to it.
        contents += document.headerComments.value(it.key());
        QByteArray name;
        if (it.key().isEmpty())
            name = QByteArrayLiteral("General");
        else if (document.groupHeaders.contains(it.key()))
            name = document.groupHeaders.value(it.key());
        else // QSettings keeps [General] for top-level keys and marks a group of that name.
            name = it.key() == QLatin1String("General") ? QByteArrayLiteral("%General") : keyText(it.key());
        contents += '[' + name + "]\n" + it.value();
    }
    return contents + document.trailingComments;
}

} // namespace PreferencesCodec
