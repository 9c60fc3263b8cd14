#include "PreferencesStore.h"

#include "CoalescingFileWriter.h"

#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>

PreferencesStore::PreferencesStore(const QString& filePath)
    : m_filePath(filePath)
    , m_writer(std::make_unique<CoalescingFileWriter>(filePath, commitInterval))
{
    QFile file(filePath);
    if (file.open(QIODevice::ReadOnly))
        m_values = PreferencesCodec::parseFile(file.readAll());
    m_handedOver = PreferencesCodec::fileContents(m_values);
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
        converted = PreferencesCodec::floatFromText(value.toString(), &result);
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
    const bool writable = !value.isValid() || PreferencesCodec::isWritableValue(value)
        || (isDictionary && !key.contains(QLatin1Char('/')) && std::all_of(map.cbegin(), map.cend(), PreferencesCodec::isWritableValue));
    Q_ASSERT_X(writable, "PreferencesStore::setObject", "a value the file cannot hold as text");
    if (!writable)
        return;
    removeKeyAndChildren(key);
    if (!value.isValid())
        return;
    if (isDictionary) {
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            m_values.insert(key + QLatin1Char('/') + it.key(), { it.value(), {} });
        return;
    }
    m_values.insert(key, { value, {} });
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

void PreferencesStore::handOverIfChanged()
{
    QByteArray contents = PreferencesCodec::fileContents(m_values);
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
