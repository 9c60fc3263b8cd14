/*
 * Finds the process at the other end of a socket by its kernel credentials and opens the schedstat
 * file of each thread listed for it in /proc. The descriptors stay open for the object's life, so
 * a later query only rereads them and sums the first number of each.
 */
#include "PeerCpuTime.h"

#include <QDir>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace {

// "<time on the CPU in ns> <time waiting to run> <time slices>"
std::optional<std::chrono::nanoseconds> readSchedstat(int file)
{
    std::array<char, 96> text {};
    // Reading at offset 0 leaves the file position alone, so one descriptor serves repeated
    // readings; the byte left unread stays zero and ends the text for strtoull.
    const ssize_t length = pread(file, text.data(), text.size() - 1, 0);
    if (length <= 0)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long long nanoseconds = std::strtoull(text.data(), &end, 10);
    if (end == text.data())
        return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanoseconds));
}

} // namespace

std::unique_ptr<PeerCpuTime> PeerCpuTime::open(int socket)
{
    ucred peer {};
    socklen_t size = sizeof(peer);
    // A peer in this process (a compositor of a test's own) would count the caller's own work.
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0 || peer.pid == getpid())
        return nullptr;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(peer.pid);
    std::vector<Thread> threads;
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray path = (tasks + QLatin1Char('/') + task + QStringLiteral("/schedstat")).toLocal8Bit();
        const int file = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        // A thread can end between the listing and this open; the others still count.
        if (file < 0)
            continue;
        threads.push_back({ file });
        // This first reading keeps a thread that ends before the first spent() in the sum.
        if (const std::optional<std::chrono::nanoseconds> spent = readSchedstat(file))
            threads.back().last = *spent;
    }
    if (threads.empty())
        return nullptr;
    return std::unique_ptr<PeerCpuTime>(new PeerCpuTime(std::move(threads)));
}

PeerCpuTime::~PeerCpuTime()
{
    for (const Thread& thread : m_threads)
        ::close(thread.file);
}

std::optional<std::chrono::nanoseconds> PeerCpuTime::spent()
{
    std::chrono::nanoseconds sum {};
    bool any = false;
    for (Thread& thread : m_threads) {
        if (const std::optional<std::chrono::nanoseconds> spent = readSchedstat(thread.file)) {
            thread.last = *spent;
            any = true;
        }
        // Added even when the reading failed, so the sum does not drop as threads end: with 30 ms
        // and 50 ms known, the first gone and the second now at 60, it is 90.
        sum += thread.last;
    }
    if (!any)
        return std::nullopt;
    return sum;
}
