#include "PreferencesStore.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStringList>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

// ---- Values as text ----------------------------------------------------------------------

// The shortest text that reads back to the same bits ("0.4" for 0.4f, not "0.400000006").
template <typename Number> QString numberToText(Number value)
{
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

bool textToFloat(const QString& text, float* value)
{
    const std::string latin = text.trimmed().toStdString();
    if (latin.empty())
        return false;
    const char* begin = latin.data();
    const char* end = begin + latin.size();
    if (*begin == '+')
        ++begin;
    float parsed = 0.0f;
    const auto result = std::from_chars(begin, end, parsed);
    if (result.ec != std::errc() || result.ptr != end)
        return false;
    *value = parsed;
    return true;
}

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

// What the file can hold under one key: a scalar or a list of scalars.
bool isWritableValue(const QVariant& value)
{
    if (isScalar(value))
        return true;
    if (!isList(value))
        return false;
    const QVariantList items = value.toList();
    return std::all_of(items.cbegin(), items.cend(), isScalar);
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
    return "\\x" + QByteArray::number(static_cast<uint>(c), 16);
}

// One text in QSettings' INI escaping: C escapes, other control characters as \x (and a hex
// digit right after one escaped too, since QSettings reads hex escapes greedily), UTF-8
// otherwise; quoted when it holds , ; = (list separator, comment, key separator) or starts or
// ends with a space.
void appendEscaped(const QString& text, QByteArray& out)
{
    QByteArray escaped;
    bool needsQuotes = false;
    bool escapeNextHexDigit = false;
    for (const char32_t c : text.toUcs4()) {
        if (c == ';' || c == ',' || c == '=')
            needsQuotes = true;
        if (escapeNextHexDigit && isHexDigit(c)) {
            escaped += hexEscape(c);
            continue;
        }
        escapeNextHexDigit = false;
        switch (c) {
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
    if (needsQuotes || escaped.startsWith(' ') || escaped.endsWith(' '))
        out += '"' + escaped + '"';
    else
        out += escaped;
}

// A value as QSettings writes it: a list as "a, b", an empty list as @Invalid() (which QSettings
// reads back as an empty list).
QByteArray iniValue(const QVariant& value)
{
    QByteArray out;
    if (!isList(value)) {
        appendEscaped(scalarText(value), out);
        return out;
    }
    const QVariantList items = value.toList();
    if (items.isEmpty())
        return QByteArrayLiteral("@Invalid()");
    for (const QVariant& item : items) {
        if (!out.isEmpty())
            out += ", ";
        appendEscaped(scalarText(item), out);
    }
    return out;
}

// A key or group name as QSettings writes it: plain characters as they are, others as %XX or
// %UXXXX.
QByteArray iniKey(const QString& key)
{
    QByteArray out;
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

QString unescapedKey(QStringView raw)
{
    QString key;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw[i];
        if (c == QLatin1Char('\\')) {
            key += QLatin1Char('/');
            continue;
        }
        if (c == QLatin1Char('%')) {
            const bool wide = i + 1 < raw.size() && raw[i + 1] == QLatin1Char('U');
            const qsizetype digits = wide ? 4 : 2;
            const qsizetype first = i + (wide ? 2 : 1);
            bool ok = false;
            const uint code = first + digits <= raw.size() ? raw.mid(first, digits).toUInt(&ok, 16) : 0;
            if (ok) {
                key += QChar(static_cast<char16_t>(code));
                i = first + digits - 1;
                continue;
            }
        }
        key += c;
    }
    return key;
}

// ---- Reading the file -------------------------------------------------------------------

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// The text after "=" up to the end of the line or a comment (";" outside quotes); a backslash
// at the end of a line continues the value on the next one. `at` moves past the line.
QString rawValue(const QString& text, qsizetype& at)
{
    const qsizetype start = at;
    bool quoted = false;
    qsizetype end = -1;
    while (at < text.size()) {
        const QChar c = text[at];
        if (c == QLatin1Char('\\') && at + 1 < text.size()) {
            at += 2;
            if (text[at - 1] == QLatin1Char('\r') && at < text.size() && text[at] == QLatin1Char('\n'))
                ++at;
            continue;
        }
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            break;
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (c == QLatin1Char(';') && !quoted && end < 0)
            end = at;
        ++at;
    }
    const qsizetype stop = end < 0 ? at : end;
    while (at < text.size() && text[at] != QLatin1Char('\n'))
        ++at;
    ++at;
    return text.mid(start, stop - start).trimmed();
}

// The character a one-letter C escape stands for; 0 when `c` names none.
char simpleEscape(char16_t c)
{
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
            kept = item.size();
        } else if (c == QLatin1Char(',') && !quoted) {
            finishItem();
            skipBlanks();
        } else if (c == QLatin1Char('\\')) {
            // A backslash at the very end stands for nothing.
            if (i >= raw.size())
                break;
            const QChar e = raw[i++];
            if (const char simple = simpleEscape(e.unicode())) {
                item += QLatin1Char(simple);
            } else if (e == QLatin1Char('x') || (e >= QLatin1Char('0') && e <= QLatin1Char('7'))) {
                const bool hex = e == QLatin1Char('x');
                uint code = hex ? 0 : static_cast<uint>(e.unicode() - '0');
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
                item += QChar(static_cast<char16_t>(code));
            } else if (e == QLatin1Char('\n') || e == QLatin1Char('\r')) {
                if (i < raw.size() && (raw[i] == QLatin1Char('\n') || raw[i] == QLatin1Char('\r')) && raw[i] != e)
                    ++i;
            }
            kept = item.size();
        } else {
            item += c;
        }
    }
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
    for (const QLatin1String mark : { QLatin1String("@String("), QLatin1String("@ByteArray(") })
        if (text.startsWith(mark) && text.endsWith(QLatin1Char(')')))
            return text.mid(mark.size(), text.size() - mark.size() - 1);
    return text;
}

QVariant parsedValue(const QString& raw)
{
    const QStringList items = unescapedItems(raw);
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

// ---- Writing the file -------------------------------------------------------------------

bool writeAll(int fd, const QByteArray& data)
{
    const char* p = data.constData();
    std::size_t left = static_cast<std::size_t>(data.size());
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

QByteArray directoryOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    return slash == 0 ? QByteArrayLiteral("/") : path.left(slash);
}

// The file a chain of symbolic links at `path` ends in (itself when it is none, the named
// path when the last link dangles); empty for a loop. The new contents go there, so a link
// kept by a dotfile set-up stays a link.
QByteArray linkTarget(QByteArray path)
{
    for (int hops = 0; hops < 40; ++hops) {
        char buffer[PATH_MAX];
        const ssize_t n = ::readlink(path.constData(), buffer, sizeof buffer);
        if (n < 0)
            return path;
        QByteArray next(buffer, n);
        if (!next.startsWith('/'))
            next = directoryOf(path) + '/' + next;
        path = next;
    }
    return {};
}

// A new file beside `target` under a name no other writer uses; 0666 less the umask.
int createTemporary(const QByteArray& target, QByteArray* name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = target + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        const int fd = ::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// New contents in place of the file at `path`, complete or not at all.
bool commitFile(const QString& path, const QByteArray& contents)
{
    const QByteArray target = linkTarget(QFile::encodeName(path));
    if (target.isEmpty())
        return false;
    const QByteArray directory = directoryOf(target);
    struct stat existing {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return false;
    QByteArray temporary;
    int fd = createTemporary(target, &temporary);
    if (fd < 0 && errno == ENOENT && QDir().mkpath(QFile::decodeName(directory)))
        fd = createTemporary(target, &temporary);
    if (fd < 0)
        return false;
    bool ok = (!exists || ::fchmod(fd, existing.st_mode & 07777) == 0) && writeAll(fd, contents)
        && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    const int dirFd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return false;
    ok = ::fsync(dirFd) == 0;
    ::close(dirFd);
    return ok;
}

} // namespace

// ---- The writer thread ------------------------------------------------------------------

// Holds the newest contents handed to it and commits them on a thread of its own, one commit
// at a time, at most one per commit interval unless someone waits for it.
class PreferencesStore::Writer {
public:
    explicit Writer(QString path)
        : m_path(std::move(path))
    {
    }

    ~Writer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Main thread.
    void handOver(const QByteArray& contents)
    {
        {
            std::lock_guard lock(m_mutex);
            m_pending = contents;
            m_hasPending = true;
            ++m_handed;
            if (!m_thread.joinable())
                m_thread = std::thread([this] { run(); });
        }
        m_wake.notify_all();
    }

    // Main thread: waits until everything handed over so far is committed.
    bool commitHandedOver()
    {
        std::unique_lock lock(m_mutex);
        const unsigned long long wanted = m_handed;
        if (m_committed < wanted) {
            ++m_waiting;
            m_wake.notify_all();
            m_done.wait(lock, [&] { return m_committed >= wanted; });
            --m_waiting;
        }
        return !m_failed.load();
    }

    bool failed() const { return m_failed.load(); }

    // Main thread.
    void setObserver(std::function<void(bool)> observer)
    {
        std::lock_guard lock(m_observerMutex);
        m_observer = std::move(observer);
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        std::chrono::steady_clock::time_point nextStart;
        for (;;) {
            m_wake.wait(lock, [&] { return m_stopping || m_hasPending; });
            if (!m_hasPending)
                return;
            m_wake.wait_until(lock, nextStart, [&] { return m_stopping || m_waiting > 0; });
            const QByteArray contents = std::exchange(m_pending, {});
            m_hasPending = false;
            const unsigned long long generation = m_handed;
            nextStart = std::chrono::steady_clock::now() + commitInterval;
            lock.unlock();
            const bool ok = commitFile(m_path, contents);
            lock.lock();
            m_failed.store(!ok);
            m_committed = generation;
            m_done.notify_all();
            // Told without the store's lock: the main thread may be waiting in commitHandedOver.
            lock.unlock();
            {
                std::lock_guard observerLock(m_observerMutex);
                if (m_observer)
                    m_observer(ok);
            }
            lock.lock();
        }
    }

    const QString m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake; // for the writer: new contents, a waiter, the end
    std::condition_variable m_done; // for waiters: a commit finished
    QByteArray m_pending;
    bool m_hasPending = false;
    unsigned long long m_handed = 0; // hand-overs so far
    unsigned long long m_committed = 0; // the hand-over the last finished commit held
    int m_waiting = 0;
    bool m_stopping = false;
    std::atomic<bool> m_failed { false };
    std::mutex m_observerMutex; // held while the observer is called or replaced
    std::function<void(bool)> m_observer;
    std::thread m_thread;
};

// ---- The store --------------------------------------------------------------------------

PreferencesStore::PreferencesStore(const QString& filePath)
    : m_filePath(filePath)
    , m_writer(std::make_unique<Writer>(filePath))
{
    QFile file(filePath);
    if (file.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(file.readAll());
        QString group;
        qsizetype at = 0;
        while (at < text.size()) {
            while (at < text.size() && (isBlank(text[at]) || text[at] == QLatin1Char('\r') || text[at] == QLatin1Char('\n')))
                ++at;
            if (at >= text.size())
                break;
            const qsizetype lineEnd = [&] {
                const qsizetype n = text.indexOf(QLatin1Char('\n'), at);
                return n < 0 ? text.size() : n;
            }();
            const QChar first = text[at];
            if (first == QLatin1Char(';') || first == QLatin1Char('#')) {
                at = lineEnd + 1;
                continue;
            }
            if (first == QLatin1Char('[')) {
                const qsizetype close = text.indexOf(QLatin1Char(']'), at);
                const QStringView name = QStringView(text).mid(at + 1, (close < 0 || close > lineEnd ? lineEnd : close) - at - 1);
                if (name.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                    group.clear();
                else if (name.compare(QLatin1String("%General"), Qt::CaseInsensitive) == 0)
                    group = QStringLiteral("General/");
                else
                    group = unescapedKey(name) + QLatin1Char('/');
                at = lineEnd + 1;
                continue;
            }
            const qsizetype equals = text.indexOf(QLatin1Char('='), at);
            if (equals < 0 || equals > lineEnd) {
                at = lineEnd + 1;
                continue;
            }
            const QString key = group + unescapedKey(QStringView(text).mid(at, equals - at).trimmed());
            at = equals + 1;
            const QString raw = rawValue(text, at);
            m_values.insert(key, Entry { parsedValue(raw), raw.toUtf8() });
        }
    }
    m_handedOver = fileContents();
}

PreferencesStore::~PreferencesStore()
{
    (void)commitPending();
}

QString PreferencesStore::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Solvane/Solvane.conf");
}

void PreferencesStore::registerDefaults(const QVariantMap& defaults)
{
    for (auto it = defaults.cbegin(); it != defaults.cend(); ++it)
        m_registered.insert(it.key(), it.value());
}

QVariant PreferencesStore::objectForKey(const QString& key) const
{
    const auto found = m_values.constFind(key);
    if (found != m_values.cend())
        return found->value;
    const QString prefix = key + QLatin1Char('/');
    QVariantMap children;
    for (auto it = m_values.lowerBound(prefix); it != m_values.cend() && it.key().startsWith(prefix); ++it)
        children.insert(it.key().mid(prefix.size()), it->value);
    if (!children.isEmpty())
        return children;
    return m_registered.value(key);
}

float PreferencesStore::floatForKey(const QString& key, bool* ok) const
{
    const QVariant value = objectForKey(key);
    float result = 0.0f;
    bool converted = false;
    switch (value.typeId()) {
    case QMetaType::Float:
        result = value.toFloat();
        converted = true;
        break;
    case QMetaType::Double:
        result = static_cast<float>(value.toDouble());
        converted = true;
        break;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        result = static_cast<float>(value.toLongLong());
        converted = true;
        break;
    case QMetaType::Bool:
        result = value.toBool() ? 1.0f : 0.0f;
        converted = true;
        break;
    case QMetaType::QString:
    case QMetaType::QByteArray:
        converted = textToFloat(value.toString(), &result);
        break;
    default:
        break;
    }
    if (converted && !std::isfinite(result))
        converted = false;
    if (!converted)
        result = 0.0f;
    if (ok)
        *ok = converted;
    return result;
}

bool PreferencesStore::boolForKey(const QString& key) const
{
    const QVariant value = objectForKey(key);
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("yes"))
            return true;
        bool isNumber = false;
        const double number = text.toDouble(&isNumber);
        return isNumber && number != 0.0;
    }
    return value.toBool();
}

void PreferencesStore::setObject(const QString& key, const QVariant& value)
{
    const bool isDictionary = value.typeId() == QMetaType::QVariantMap;
    const QVariantMap map = isDictionary ? value.toMap() : QVariantMap();
    // A dictionary is one level of sub-keys: a group of the file holds no groups.
    const bool writable = !value.isValid() || isWritableValue(value)
        || (isDictionary && !key.contains(QLatin1Char('/')) && std::all_of(map.cbegin(), map.cend(), isWritableValue));
    Q_ASSERT_X(writable, "PreferencesStore::setObject", "a value the file cannot hold as text");
    if (!writable)
        return;
    removeKeyAndChildren(key);
    if (!value.isValid())
        return;
    if (isDictionary) {
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            m_values.insert(key + QLatin1Char('/') + it.key(), Entry { it.value(), {} });
        return;
    }
    m_values.insert(key, Entry { value, {} });
}

void PreferencesStore::setFloat(const QString& key, float value)
{
    setObject(key, QVariant(value));
}

void PreferencesStore::removeObject(const QString& key)
{
    removeKeyAndChildren(key);
}

void PreferencesStore::removeKeyAndChildren(const QString& key)
{
    m_values.remove(key);
    const QString prefix = key + QLatin1Char('/');
    auto it = m_values.lowerBound(prefix);
    while (it != m_values.end() && it.key().startsWith(prefix))
        it = m_values.erase(it);
}

QByteArray PreferencesStore::fileContents() const
{
    QByteArray general;
    QMap<QString, QByteArray> groups;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        const qsizetype slash = it.key().indexOf(QLatin1Char('/'));
        const QByteArray text = it->fileText.isEmpty() ? iniValue(it->value) : it->fileText;
        const QByteArray line = iniKey(slash < 0 ? it.key() : it.key().mid(slash + 1)) + '=' + text + '\n';
        if (slash < 0)
            general += line;
        else
            groups[it.key().left(slash)] += line;
    }
    QByteArray contents;
    if (!general.isEmpty())
        contents += "[General]\n" + general;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        if (!contents.isEmpty())
            contents += '\n';
        // QSettings keeps [General] for top-level keys and marks a group of that name.
        const QByteArray name = it.key() == QLatin1String("General") ? QByteArrayLiteral("%General") : iniKey(it.key());
        contents += '[' + name + "]\n" + it.value();
    }
    return contents;
}

void PreferencesStore::handOverIfChanged()
{
    QByteArray contents = fileContents();
    if (contents == m_handedOver && !m_writer->failed())
        return;
    m_writer->handOver(contents);
    m_handedOver = std::move(contents);
}

bool PreferencesStore::synchronize()
{
    const bool failedBefore = m_writer->failed();
    handOverIfChanged();
    return !failedBefore;
}

bool PreferencesStore::commitPending()
{
    handOverIfChanged();
    return m_writer->commitHandedOver();
}

bool PreferencesStore::lastCommitFailed() const
{
    return m_writer->failed();
}

void PreferencesStore::setCommitObserver(std::function<void(bool committed)> observer)
{
    m_writer->setObserver(std::move(observer));
}
