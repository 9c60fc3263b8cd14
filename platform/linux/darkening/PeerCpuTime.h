#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

// The CPU time a display server has spent, where it runs on this machine and the kernel shows
// it: the peer of the connection's Unix socket, the scheduler statistics of each of its threads
// in /proc. A software X server draws on its main thread; a compositor that renders through
// llvmpipe draws on threads of its own; a server that draws on a GPU spends little of either.
class PeerCpuTime {
public:
    // Null for a peer elsewhere (a TCP display), in this process, or whose statistics cannot be
    // read. The threads are those the peer has now.
    static std::unique_ptr<PeerCpuTime> open(int socket);
    ~PeerCpuTime();
    PeerCpuTime(const PeerCpuTime&) = delete;
    PeerCpuTime& operator=(const PeerCpuTime&) = delete;

    // The time spent so far by those threads; a thread that has ended counts with what it
    // spent until its last reading. None once no thread can be read (the server is gone).
    std::optional<std::chrono::nanoseconds> spent();

private:
    struct Thread {
        int file;
        std::chrono::nanoseconds last {};
    };
    explicit PeerCpuTime(std::vector<Thread> threads)
        : m_threads(std::move(threads))
    {
    }
    std::vector<Thread> m_threads;
};
