#pragma once

#include "PreferencesCodec.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class CoalescingFileWriter;

// The user's preferences: a registration domain held in memory (answers for keys the user never
// set, never written) over a persistent domain kept in an INI file.
//
// One format end to end: the store reads the file with its own parser, the same code that knows
// how it writes, and every read in the program is answered from memory. There is no second cache
// (QSettings keeps one per file and re-reads it only when size or time stamp change, which a fast
// rewrite does not always change). The file stays what QSettings' IniFormat reads and writes, so
// it can be edited by hand or by QSettings: [General] for top-level keys, a [group] per
// dictionary, QSettings' quoting and escapes, a leading @ doubled. Hand edits are read (comments
// after ; or #, blank lines, spaces around =) and kept: keys the program does not know with
// their bytes as they were, comment lines above the key or header they stood above (see
// PreferencesCodec.h).
//
// Writing out is asynchronous. synchronize() only hands the values to the store's writer thread,
// which turns them into the file's bytes; the caller may be the slider reporting every mouse
// move, and neither a slow disk nor a device flush per move holds it up. The writer commits the
// newest bytes it holds: a new file of a unique name beside the target, flushed to the disk,
// renamed over the target, the directory flushed. So a process killed at any moment, or two
// processes writing at once, leave a complete file. Commits come one at a time and at most one
// per commitInterval: the first change after a quiet spell is committed at once, changes that
// arrive within the interval go out together at its end. A symbolic link at the path is followed
// (link chains, relative targets) and stays a link; an existing file keeps its permission bits,
// a new one gets 0666 less the umask.
//
// Values: booleans, integers, floats and doubles (written in their shortest round-trip form, so a
// new process reads back the same bits), text, lists of those (written as QSettings writes a
// string list: "a, b"), and dictionaries of those as a group of sub-keys. Values read from the
// file come back as text (a list of several items as a QStringList); callers convert. Keys are
// plain names ([A-Za-z0-9_]); "group/name" addresses a sub-key.
//
// Thread: every member function except lastCommitFailed() is for the main thread (the thread
// that made the store). The writer thread touches nothing but the bytes handed to it and the file.
class PreferencesStore {
public:
    // Changes that arrive within this long of the start of the last commit are committed
    // together at its end: at most about ten commits a second during a drag.
    static constexpr std::chrono::milliseconds commitInterval { 100 };

    // `filePath` is the INI file of the persistent domain; it is read now (a missing file reads
    // as empty; for one that is there but cannot be read see fileUnreadable), and its directory
    // is made on the first commit.
    explicit PreferencesStore(const QString& filePath);
    // Commits whatever is pending (as commitPending) and stops the writer thread.
    ~PreferencesStore();

    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    // $XDG_CONFIG_HOME/Solvane/Solvane.conf, with ~/.config when the variable is unset.
    static QString defaultFilePath();

    // Replaces or adds values of the registration domain.
    void registerDefaults(const QVariantMap& defaults);

    // The stored value, else the registered one, else an invalid QVariant. A stored dictionary
    // comes back as a QVariantMap. Values read from the file come back as text. Answers at once
    // what the last setObject stored, whether or not it is on disk yet.
    QVariant objectForKey(const QString& key) const;

    // objectForKey read as a 32-bit float: numbers and numeric text convert, anything else
    // (absent, not a number, NaN, infinite) gives 0.0 and `*ok` false.
    float floatForKey(const QString& key, bool* ok = nullptr) const;

    // objectForKey read as a boolean: true, "true", nonzero numbers; absent gives false.
    bool boolForKey(const QString& key) const;

    // Stores `value` in the persistent domain (in memory until synchronize). A QVariantMap
    // becomes a group of sub-keys. An invalid QVariant removes the key. A value of any other type
    // than those listed above (a nested dictionary, a dictionary inside a group, a binary type)
    // cannot be written as text and is refused: an assertion in debug builds, and the key keeps
    // its previous value.
    void setObject(const QString& key, const QVariant& value);
    void setFloat(const QString& key, float value);
    void removeObject(const QString& key);

    // Asks for the persistent domain to be written out: hands its current contents to the
    // writer thread and returns without waiting for the disk. False only when the store already
    // knows that the last commit failed (the values stay in memory, and this call asks for
    // another commit); a commit that fails after this call shows in the next call's result and
    // in lastCommitFailed().
    bool synchronize();

    // Commits the persistent domain as it is in memory now, whether or not synchronize() was
    // called since the last change, without waiting for the commit interval, and returns when
    // it is on disk (true) or the commit failed (false). Waits for a commit already under way.
    // For the end of the process: Quit, and SIGTERM, SIGINT and SIGHUP once the signal has
    // reached the main thread (not async-signal-safe: never call it inside a signal handler).
    bool commitPending();

    // Whether the last commit that finished failed (the file could not be written, flushed or
    // renamed), or the file is there but cannot be read. Any thread.
    bool lastCommitFailed() const;

    // Whether the file is there but could not be read, at the start or at the last try. Such a
    // file is never replaced: what is set stays in memory, every synchronize() and
    // commitPending() reads the file again, and once it can be read, what was set goes over
    // what it holds and is committed. Until then both return false and the commit observer is
    // told false (on the main thread, inside the call). Any thread.
    bool fileUnreadable() const { return m_unreadable.load(); }

    // `observer` is called on the writer thread after every commit that finishes, with whether it
    // succeeded: to learn of a failure when it happens, and of the success after it; and with
    // false on the main thread when the file cannot be read (see fileUnreadable). It must not
    // call the store. Setting another (null: none) waits for a call under way, so that once this
    // returns the previous observer is not called again. Main thread.
    void setCommitObserver(std::function<void(bool committed)> observer);

    QString filePath() const { return m_filePath; }

private:
    // Whether the file was read (or is not there); false when it is there but cannot be read.
    bool readFile();
    // For a file that could not be read: reads it and sets again what was set since.
    bool readFileAgain();
    // The comments that stood above the removed keys, by key.
    QMap<QString, QByteArray> removeKeyAndChildren(const QString& key);
    // False when the file still cannot be read, and nothing was handed over.
    bool handOverIfChanged();

    QString m_filePath;
    QVariantMap m_registered;
    PreferencesCodec::Document m_document;
    // The file is there but could not be read: it is not written until it can be, and what is
    // set meanwhile is set again over what it holds then.
    std::atomic<bool> m_unreadable { false };
    std::vector<std::pair<QString, QVariant>> m_changesWhileUnreadable;
    std::function<void(bool)> m_observer; // main thread's copy, for the unreadable file
    QByteArray m_handedOver; // the contents as read, until the writer's first hand-over
    std::unique_ptr<CoalescingFileWriter> m_writer; // its thread starts at the first hand-over
};
