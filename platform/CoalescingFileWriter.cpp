/*
 * Keeps the newest contents function in one slot and lets a thread run it and write the result.
 * The owner fills the slot under m_mutex, and run() empties it, then makes and writes the bytes
 * with the mutex released, so a slow disk doesn't hold up a hand-over. Two counters, hand-overs
 * made and the last one committed, tell commitHandedOver when its wait is over.
 */
#include "CoalescingFileWriter.h"

#include "AtomicFileWriter.h"

#include <utility>

CoalescingFileWriter::CoalescingFileWriter(QString path, std::chrono::milliseconds interval)
    : m_path(std::move(path))
    , m_interval(interval)
{
}

CoalescingFileWriter::~CoalescingFileWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CoalescingFileWriter::handOver(Contents contents)
{
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        m_pending = std::move(contents);
        ++m_handed;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        // A writer that sleeps out the interval takes the newest contents when it ends: waking
        // it at every hand-over of a drag would cost both threads a system call each time.
        wake = m_writerIdle;
    }
    if (wake)
        m_wake.notify_all();
}

void CoalescingFileWriter::setCommitted(const QByteArray& contents)
{
    std::lock_guard lock(m_mutex);
    m_committedBytes = contents;
}

bool CoalescingFileWriter::commitHandedOver()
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

void CoalescingFileWriter::setObserver(std::function<void(bool)> observer)
{
    std::lock_guard lock(m_observerMutex);
    m_observer = std::move(observer);
}

void CoalescingFileWriter::run()
{
    std::unique_lock lock(m_mutex);
    // Starts at the clock's epoch, a deadline already past, so the first commit doesn't wait.
    std::chrono::steady_clock::time_point nextStart;
    for (;;) {
        m_writerIdle = true;
        m_wake.wait(lock, [&] { return m_stopping || m_pending; });
        m_writerIdle = false;
        // Stopping alone doesn't end the loop: contents still pending are committed first, and the
        // next pass returns.
        if (!m_pending)
            return;
        // A waiter or the end cuts the interval short.
        m_wake.wait_until(lock, nextStart, [&] { return m_stopping || m_waiting > 0; });
        const Contents make = std::exchange(m_pending, {});
        const unsigned long long generation = m_handed;
        const QByteArray committed = m_committedBytes;
        // Counted from the start of a commit, so a write longer than the interval adds no further
        // wait.
        nextStart = std::chrono::steady_clock::now() + m_interval;
        lock.unlock();
        const QByteArray contents = make();
        // After a failure even equal bytes are written again, since only a successful write clears
        // m_failed.
        const bool unchanged = contents == committed && !m_failed.load();
        const bool ok = unchanged || writeFileAtomically(m_path, contents);
        lock.lock();
        if (!unchanged) {
            m_failed.store(!ok);
            if (ok)
                m_committedBytes = contents;
        }
        // Advances after a failure too, or commitHandedOver would wait forever. It can jump: if
        // hand-overs 2 and 3 arrive within one interval, it goes from 1 to 3.
        m_committed = generation;
        m_done.notify_all();
        if (unchanged)
            continue;
        // Told without the lock: the owner may be waiting in commitHandedOver.
        lock.unlock();
        {
            std::lock_guard observerLock(m_observerMutex);
            if (m_observer)
                m_observer(ok);
        }
        lock.lock();
    }
}
