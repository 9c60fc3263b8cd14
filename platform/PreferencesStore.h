#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <condition_variable>
#include <mutex>
#include <thread>

// The user's preferences: a registration domain held in memory (answers for keys the user never
// set, never written) over a persistent domain kept in an INI file that QSettings reads.
//
// Floats are written in their shortest round-trip form, so a value read back in a new process
// is bit-identical to the one stored. Dictionaries are stored as plain sub-keys of a group.
//
// synchronize() replaces the file atomically (a new file renamed over the old), so a process
// killed at any moment leaves either the old or the new contents, never a torn file. Flushing
// the new file to the disk happens on a thread of the store's own: a slow disk never holds up
// the caller, which may be the slider reporting every mouse move.
// Keys are plain names ([A-Za-z0-9_]), sub-keys written "group/name". Main thread only.
class PreferencesStore {
public:
    // `filePath` is the INI file of the persistent domain; it is read now, and its directory is
    // made on the first write.
    explicit PreferencesStore(const QString& filePath);
    // Waits for the last flush.
    ~PreferencesStore();

    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    // $XDG_CONFIG_HOME/Solvane/Solvane.conf, with ~/.config when the variable is unset.
    static QString defaultFilePath();

    // Replaces or adds values of the registration domain.
    void registerDefaults(const QVariantMap& defaults);

    // The stored value, else the registered one, else an invalid QVariant. A stored dictionary
    // comes back as a QVariantMap. Values read from the file come back as text.
    QVariant objectForKey(const QString& key) const;

    // objectForKey read as a 32-bit float: numbers and numeric text convert, anything else
    // (absent, not a number, NaN, infinite) gives 0.0 and `*ok` false.
    float floatForKey(const QString& key, bool* ok = nullptr) const;

    // objectForKey read as a boolean: true, "true", nonzero numbers; absent gives false.
    bool boolForKey(const QString& key) const;

    // Stores `value` in the persistent domain (in memory until synchronize). A QVariantMap
    // becomes a group of sub-keys. An invalid QVariant removes the key.
    void setObject(const QString& key, const QVariant& value);
    void setFloat(const QString& key, float value);
    void removeObject(const QString& key);

    // Writes the persistent domain out now. False when the file could not be replaced; the
    // values stay in memory either way.
    bool synchronize();

    // Blocks until everything synchronize() wrote so far has reached the disk.
    void waitForFlush();

    QString filePath() const { return m_filePath; }

private:
    void removeKeyAndChildren(const QString& key);
    void flushLoop();

    QString m_filePath;
    QVariantMap m_registered;
    QVariantMap m_values; // flattened: "key" or "group/name"

    std::mutex m_flushMutex;
    std::condition_variable m_flushWake;
    std::condition_variable m_flushDone;
    unsigned long m_writtenGeneration = 0;
    unsigned long m_flushedGeneration = 0;
    bool m_stopping = false;
    std::thread m_flusher;
};
