#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Writes the newest contents handed to it to one file, on a thread of its own, through
// writeFileAtomically: one commit at a time, at most one per interval. The first hand-over after
// a quiet spell is committed at once; hand-overs that arrive within the interval replace each
// other and go out together at its end, so a caller that hands over on every mouse move never
// waits for the disk and the disk sees about ten commits a second. The thread starts at the
// first hand-over and ends with the object.
//
// A hand-over gives a function that makes the contents: it is called on the writer's thread, at
// the commit, so that the caller spends nothing on the file's bytes, and a hand-over replaced
// before its commit is never made. Contents equal to those last committed (or set with
// setCommitted) are not written again while the last commit succeeded.
class CoalescingFileWriter {
public:
    using Contents = std::function<QByteArray()>;

    CoalescingFileWriter(QString path, std::chrono::milliseconds interval);
    // Commits what is pending first.
    ~CoalescingFileWriter();

    CoalescingFileWriter(const CoalescingFileWriter&) = delete;
    CoalescingFileWriter& operator=(const CoalescingFileWriter&) = delete;

    // The file's next contents, in place of any not committed yet. Returns at once. The
    // owner's thread (one thread hands over and waits). `contents` must be safe to call on the
    // writer's thread.
    void handOver(Contents contents);

    // What the file holds already (as read): a commit of the same bytes leaves it alone. The
    // owner's thread.
    void setCommitted(const QByteArray& contents);

    // Whether the writer's thread has started (at the first hand-over). The owner's thread.
    bool started() const { return m_thread.joinable(); }

    // Waits until everything handed over so far is committed, without waiting for the interval
    // (and for a commit under way); true when the last commit succeeded. The owner's thread.
    bool commitHandedOver();

    // Whether the last commit that finished failed. Any thread.
    bool failed() const { return m_failed.load(); }

    // Called on the writer thread after every commit that finishes, with whether it succeeded;
    // it must not call this object. Setting another (null: none) waits for a call under way.
    // The owner's thread.
    void setObserver(std::function<void(bool committed)> observer);

private:
    void run();

    const QString m_path;
    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wake; // for the writer: new contents while it waits for them, a waiter, the end
    std::condition_variable m_done; // for waiters: a commit finished
    Contents m_pending;
    QByteArray m_committedBytes; // what the file holds from the last commit that succeeded
    bool m_writerIdle = false; // waiting for contents; otherwise it looks for them when it wakes
    unsigned long long m_handed = 0; // hand-overs so far
    unsigned long long m_committed = 0; // the hand-over the last finished commit held
    int m_waiting = 0;
    bool m_stopping = false;
    std::atomic<bool> m_failed { false };
    std::mutex m_observerMutex; // held while the observer is called or replaced
    std::function<void(bool)> m_observer;
    std::thread m_thread;
};
