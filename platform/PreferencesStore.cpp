#include "PreferencesStore.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <charconv>
#include <cmath>
#include <string>

namespace {
// Floats are kept as text in their shortest form that reads back to the same bits ("0.4", not
// "0.400000006"), which QSettings would not guarantee for a float QVariant.
QString floatToText(float value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
}

bool textToFloat(const QString& text, float* value)
{
    const std::string latin = text.trimmed().toStdString();
    if (latin.empty())
        return false;
    float parsed = 0.0f;
    const char* begin = latin.data();
    const char* end = begin + latin.size();
    if (*begin == '+')
        ++begin;
    const auto result = std::from_chars(begin, end, parsed);
    if (result.ec != std::errc() || result.ptr != end)
        return false;
    *value = parsed;
    return true;
}
} // namespace

PreferencesStore::PreferencesStore(const QString& filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

PreferencesStore::~PreferencesStore() = default;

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
    if (m_settings->contains(key))
        return m_settings->value(key);
    const QStringList children = [&] {
        m_settings->beginGroup(key);
        QStringList keys = m_settings->childKeys();
        m_settings->endGroup();
        return keys;
    }();
    if (!children.isEmpty()) {
        QVariantMap map;
        for (const QString& child : children)
            map.insert(child, m_settings->value(key + QLatin1Char('/') + child));
        return map;
    }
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
        if (text == QLatin1String("false") || text == QLatin1String("no"))
            return false;
        bool isNumber = false;
        const double number = text.toDouble(&isNumber);
        return isNumber && number != 0.0;
    }
    return value.toBool();
}

void PreferencesStore::setObject(const QString& key, const QVariant& value)
{
    if (!value.isValid()) {
        removeObject(key);
        return;
    }
    if (value.typeId() == QMetaType::Float) {
        setFloat(key, value.toFloat());
        return;
    }
    m_settings->remove(key);
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            m_settings->setValue(key + QLatin1Char('/') + it.key(), it.value());
        return;
    }
    m_settings->setValue(key, value);
}

void PreferencesStore::setFloat(const QString& key, float value)
{
    m_settings->setValue(key, floatToText(value));
}

void PreferencesStore::removeObject(const QString& key)
{
    m_settings->remove(key);
}

bool PreferencesStore::synchronize()
{
    const QString dir = QFileInfo(m_settings->fileName()).absolutePath();
    if (!QDir().mkpath(dir))
        return false;
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

QString PreferencesStore::filePath() const
{
    return m_settings->fileName();
}
