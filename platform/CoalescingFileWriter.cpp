/*
 * Passes file contents from the owner's thread to a writer thread through one pending slot guarded
 * by m_mutex. handOver overwrites the slot and counts up; run empties it, writes with the lock
 * released and records the count it wrote, which commitHandedOver waits for. Destruction sets
 * m_stopping and joins the thread.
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

void CoalescingFileWriter::handOver(const QByteArray& contents)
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
    // With nothing outstanding this reports the last commit; before any commit it is true.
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
    // The clock's epoch, already past, so the first commit is not delayed.
    std::chrono::steady_clock::time_point nextStart;
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || m_hasPending; });
        // Nothing pending here means stopping; contents still pending at the end are written
        // before the thread returns.
        if (!m_hasPending)
            return;
        // A waiter or the end cuts the interval short.
        m_wake.wait_until(lock, nextStart, [&] { return m_stopping || m_waiting > 0; });
        const QByteArray contents = std::exchange(m_pending, {});
        m_hasPending = false;
        // Taken together with the contents: if hand-over 4 arrives while 3 is being written,
        // m_committed becomes 3 and a waiter for 4 waits on.
        const unsigned long long generation = m_handed;
        nextStart = std::chrono::steady_clock::now() + m_interval;
        lock.unlock();
        const bool ok = writeFileAtomically(m_path, contents);
        lock.lock();
        m_failed.store(!ok);
        m_committed = generation;
        m_done.notify_all();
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
