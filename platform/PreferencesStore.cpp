/*
 * Answers reads from one document in memory and hands it to a writer thread when asked. The
 * constructor parses the file into m_document, the setters alter only memory, and synchronize and
 * commitPending both go through handOverIfChanged. While the file is there but unreadable nothing
 * is handed over: changes are also listed in order, and each hand-over first tries to read the
 * file, then replays the list on top.
 */
#include "PreferencesStore.h"

#include "CoalescingFileWriter.h"

#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <utility>

PreferencesStore::PreferencesStore(const QString& filePath)
    : m_filePath(filePath)
    , m_writer(std::make_unique<CoalescingFileWriter>(filePath, commitInterval))
{
    (void)readFile();
    // Kept as the codec writes it, not as raw bytes: handOverIfChanged compares the same form, so
    // a file merely spaced differently by hand does not count as changed.
    m_handedOver = PreferencesCodec::fileContents(m_document);
    m_writer->setCommitted(m_handedOver);
}

bool PreferencesStore::readFile()
{
    QFile file(m_filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        // A file that is there but cannot be read (its mode, its owner) is never written over.
        // Anything else in its place (a directory) fails the commit, and is reported so.
        m_unreadable.store(QFileInfo(m_filePath).isFile());
        return !m_unreadable.load();
    }
    // Replaces the whole document, values set in memory included, which is why readFileAgain has
    // to set the listed changes once more.
    m_document = PreferencesCodec::parseFile(file.readAll());
    m_unreadable.store(false);
    return true;
}

bool PreferencesStore::readFileAgain()
{
    if (!readFile())
        return false;
    m_handedOver = PreferencesCodec::fileContents(m_document);
    m_writer->setCommitted(m_handedOver);
    // What was set while the file could not be read goes over what it holds.
    for (const auto& [key, value] : std::exchange(m_changesWhileUnreadable, {}))
        setObject(key, value);
    return true;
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
    const auto found = m_document.values.constFind(key);
    if (found != m_document.values.cend())
        return found->value;
    // The slash keeps neighbours out: for "a" the prefix "a/" takes "a/x" as x but not "ab/x".
    // Keys are sorted, so the group is one unbroken run from lowerBound.
    const QString prefix = key + QLatin1Char('/');
    QVariantMap children;
    for (auto it = m_document.values.lowerBound(prefix); it != m_document.values.cend() && it.key().startsWith(prefix); ++it)
        children.insert(it.key().mid(prefix.size()), it->value);
    // One stored sub-key is enough to hide a registered dictionary altogether; the two are not
    // merged.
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
    // The text "inf" or "nan" does convert, so it is turned away here; the reset below keeps it
    // from a caller who ignores ok.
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
    // Values from the file are text, and QVariant's own toBool takes any text but an empty one,
    // "0" and "false" for true. Here "0.0", "no" and "off" give false, "2" and "Yes" true.
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString().trimmed().toLower();
        if (text == QLatin1String("true") || text == QLatin1String("yes"))
            return true;
        // The program's own "false" is read at every level change: no number to look for.
        if (text == QLatin1String("false"))
            return false;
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
    // Listed besides being stored below, so reads answer the new value meanwhile. During the
    // replay the flag is already false, so nothing is listed twice.
    if (m_unreadable.load())
        m_changesWhileUnreadable.emplace_back(key, value);
    // The old key and its group go first, so a dictionary replaces rather than merges: with a/x
    // and a/y stored, setting a to { x } leaves only a/x, and the comments above a/y move to the
    // end. An empty dictionary stores nothing, so the key then reads as its registered default.
    QMap<QString, QByteArray> comments = removeKeyAndChildren(key);
    const auto insert = [&](const QString& name, const QVariant& item) {
        // Empty file texts make the codec write value and key afresh; a comment goes back above a
        // key of the same name.
        m_document.values.insert(name, { item, {}, {}, comments.take(name) });
    };
    if (isDictionary) {
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            insert(key + QLatin1Char('/') + it.key(), it.value());
    } else if (value.isValid()) {
        insert(key, value);
    }
    // The comments of keys that are gone stay in the file, at its end.
    for (const QByteArray& lines : std::as_const(comments))
        m_document.trailingComments += lines;
}

void PreferencesStore::setFloat(const QString& key, float value)
{
    setObject(key, QVariant(value));
}

void PreferencesStore::removeObject(const QString& key)
{
    setObject(key, QVariant());
}

QMap<QString, QByteArray> PreferencesStore::removeKeyAndChildren(const QString& key)
{
    QMap<QString, QByteArray> comments;
    const auto take = [&](PreferencesCodec::Values::iterator it) {
        if (!it->commentsBefore.isEmpty())
            comments.insert(it.key(), it->commentsBefore);
        return m_document.values.erase(it);
    };
    if (const auto found = m_document.values.find(key); found != m_document.values.end())
        (void)take(found);
    const QString prefix = key + QLatin1Char('/');
    auto it = m_document.values.lowerBound(prefix);
    while (it != m_document.values.end() && it.key().startsWith(prefix))
        it = take(it);
    return comments;
}

bool PreferencesStore::handOverIfChanged()
{
    if (m_unreadable.load() && !readFileAgain()) {
        if (m_observer)
            m_observer(false);
        return false;
    }
    if (m_writer->started()) {
        // The bytes are made on the writer's thread from a copy of the values, which costs a
        // few reference counts here; the slider hands over at every move.
        m_writer->handOver([document = m_document] { return PreferencesCodec::fileContents(document); });
        return true;
    }
    // Until something changed, the writer's thread is not started.
    QByteArray contents = PreferencesCodec::fileContents(m_document);
    // After a failed commit equal contents are handed over again: m_handedOver tells what was
    // passed on, not what reached the disk.
    if (contents == m_handedOver && !m_writer->failed())
        return true;
    m_writer->handOver([contents] { return contents; });
    m_handedOver = std::move(contents);
    return true;
}

bool PreferencesStore::synchronize()
{
    // Read before the hand-over, during which the writer may finish a commit and change the
    // answer. The hand-over stands first in the result so that it happens after a failure too.
    const bool failedBefore = lastCommitFailed();
    return handOverIfChanged() && !failedBefore;
}

bool PreferencesStore::commitPending()
{
    // The current values are handed over first, so the commit includes them; with an unreadable
    // file the writer is not asked.
    return handOverIfChanged() && m_writer->commitHandedOver();
}

bool PreferencesStore::lastCommitFailed() const
{
    return m_unreadable.load() || m_writer->failed();
}

void PreferencesStore::setCommitObserver(std::function<void(bool committed)> observer)
{
    m_observer = observer;
    m_writer->setObserver(std::move(observer));
}
