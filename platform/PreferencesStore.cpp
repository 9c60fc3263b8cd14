#include "PreferencesStore.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>

namespace {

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

bool isPlainText(const QString& text)
{
    if (text.isEmpty())
        return true;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.'
            || u == '-' || u == '+' || u == '_';
        if (!plain)
            return false;
    }
    return true;
}

// A value as QSettings' INI reader takes it back as the same text: quoted with C escapes
// whenever it holds anything beyond plain characters (commas would split it into a list,
// semicolons start comments).
QByteArray iniValue(const QVariant& value)
{
    QString text;
    switch (value.typeId()) {
    case QMetaType::Bool:
        text = value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
        break;
    case QMetaType::Float:
        text = numberToText(value.toFloat());
        break;
    case QMetaType::Double:
        text = numberToText(value.toDouble());
        break;
    default:
        text = value.toString();
        break;
    }
    // QSettings takes a leading @ for a type mark and a doubled one for a plain @.
    if (text.startsWith(QLatin1Char('@')))
        text.prepend(QLatin1Char('@'));
    if (isPlainText(text))
        return text.toUtf8();
    QByteArray out = "\"";
    for (const char c : text.toUtf8()) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c; break;
        }
    }
    out += '"';
    return out;
}

QByteArray iniText(const QVariantMap& values)
{
    QByteArray general;
    QMap<QString, QByteArray> groups;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const qsizetype slash = it.key().indexOf(QLatin1Char('/'));
        const QByteArray line = (slash < 0 ? it.key() : it.key().mid(slash + 1)).toUtf8() + '=' + iniValue(it.value()) + '\n';
        if (slash < 0)
            general += line;
        else
            groups[it.key().left(slash)] += line;
    }
    QByteArray text;
    if (!general.isEmpty())
        text += "[General]\n" + general;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it) {
        if (!text.isEmpty())
            text += '\n';
        text += '[' + it.key().toUtf8() + "]\n" + it.value();
    }
    return text;
}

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

void syncPath(const QByteArray& path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fdatasync(fd);
    ::close(fd);
}

} // namespace

PreferencesStore::PreferencesStore(const QString& filePath)
    : m_filePath(filePath)
{
    const QSettings file(filePath, QSettings::IniFormat);
    for (const QString& key : file.allKeys())
        m_values.insert(key, file.value(key));
    m_flusher = std::thread([this] { flushLoop(); });
}

PreferencesStore::~PreferencesStore()
{
    {
        std::lock_guard lock(m_flushMutex);
        m_stopping = true;
    }
    m_flushWake.notify_all();
    m_flusher.join();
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
        return *found;
    const QString prefix = key + QLatin1Char('/');
    QVariantMap children;
    for (auto it = m_values.lowerBound(prefix); it != m_values.cend() && it.key().startsWith(prefix); ++it)
        children.insert(it.key().mid(prefix.size()), it.value());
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
    removeKeyAndChildren(key);
    if (!value.isValid())
        return;
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            m_values.insert(key + QLatin1Char('/') + it.key(), it.value());
        return;
    }
    m_values.insert(key, value);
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

bool PreferencesStore::synchronize()
{
    const QByteArray target = QFile::encodeName(m_filePath);
    const QByteArray temporary = target + ".new";
    int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
        QDir().mkpath(QFileInfo(m_filePath).absolutePath());
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, iniText(m_values));
    if (::close(fd) != 0 || !written || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    {
        std::lock_guard lock(m_flushMutex);
        ++m_writtenGeneration;
    }
    m_flushWake.notify_one();
    return true;
}

void PreferencesStore::waitForFlush()
{
    std::unique_lock lock(m_flushMutex);
    const unsigned long wanted = m_writtenGeneration;
    m_flushDone.wait(lock, [&] { return m_flushedGeneration >= wanted; });
}

void PreferencesStore::flushLoop()
{
    const QByteArray target = QFile::encodeName(m_filePath);
    const QByteArray directory = QFile::encodeName(QFileInfo(m_filePath).absolutePath());
    std::unique_lock lock(m_flushMutex);
    for (;;) {
        m_flushWake.wait(lock, [&] { return m_stopping || m_writtenGeneration != m_flushedGeneration; });
        if (m_writtenGeneration == m_flushedGeneration && m_stopping)
            return;
        const unsigned long generation = m_writtenGeneration;
        lock.unlock();
        // A burst of writes is flushed once: the file then holds the newest of them.
        syncPath(target, O_RDONLY);
        syncPath(directory, O_RDONLY | O_DIRECTORY);
        lock.lock();
        m_flushedGeneration = generation;
        m_flushDone.notify_all();
    }
}
