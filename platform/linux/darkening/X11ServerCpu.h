#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <optional>

// The CPU time the X server's main thread has spent, where it runs on this machine and the
// kernel shows it: the peer of the connection's socket, its scheduler statistics in /proc. A
// software X server draws on that thread; a server that draws on a GPU spends little there.
class X11ServerCpu {
public:
    // Null for a server elsewhere (a TCP display) or whose statistics cannot be read.
    static std::unique_ptr<X11ServerCpu> open(xcb_connection_t* connection);
    ~X11ServerCpu();
    X11ServerCpu(const X11ServerCpu&) = delete;
    X11ServerCpu& operator=(const X11ServerCpu&) = delete;

    // The time spent so far; none when it can no longer be read (the server is gone).
    std::optional<std::chrono::nanoseconds> spent() const;

private:
    explicit X11ServerCpu(int file)
        : m_file(file)
    {
    }
    int m_file;
};
