#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

// The user's preferences: a registration domain held in memory (answers for keys the user never
// set, never written) over a persistent domain kept in an INI file.
//
// Floats are written in their shortest round-trip form, so a value read back in a new process
// is bit-identical to the one stored. Dictionaries are stored as plain sub-keys of a group.
// Main thread only.
class PreferencesStore {
public:
    // `filePath` is the INI file of the persistent domain; its directory is made on first write.
    explicit PreferencesStore(const QString& filePath);
    ~PreferencesStore();

    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    // $XDG_CONFIG_HOME/Solvane/Solvane.conf, with ~/.config when the variable is unset.
    static QString defaultFilePath();

    // Replaces or adds values of the registration domain.
    void registerDefaults(const QVariantMap& defaults);

    // The stored value, else the registered one, else an invalid QVariant. A stored dictionary
    // comes back as a QVariantMap.
    QVariant objectForKey(const QString& key) const;

    // objectForKey read as a 32-bit float: numbers and numeric text convert, anything else
    // (absent, not a number, NaN, infinite) gives 0.0 and `*ok` false.
    float floatForKey(const QString& key, bool* ok = nullptr) const;

    // objectForKey read as a boolean: true, "true", nonzero numbers; absent gives false.
    bool boolForKey(const QString& key) const;

    // Stores `value` in the persistent domain (kept in memory until synchronize). A float is kept
    // as a float; a QVariantMap becomes a group of sub-keys. An invalid QVariant removes the key.
    void setObject(const QString& key, const QVariant& value);
    void setFloat(const QString& key, float value);
    void removeObject(const QString& key);

    // Writes the persistent domain out now, atomically replacing the file. False when the file
    // could not be written; the values stay in memory either way.
    bool synchronize();

    QString filePath() const;

private:
    QVariantMap m_registered;
    std::unique_ptr<QSettings> m_settings;
};
