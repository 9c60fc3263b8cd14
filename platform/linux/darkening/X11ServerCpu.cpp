#include "X11ServerCpu.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

std::unique_ptr<X11ServerCpu> X11ServerCpu::open(xcb_connection_t* connection)
{
    ucred peer {};
    socklen_t size = sizeof(peer);
    if (getsockopt(xcb_get_file_descriptor(connection), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid <= 0)
        return nullptr;
    // The thread group's leader: the X server's main thread, where it serves its clients.
    const std::string path = "/proc/" + std::to_string(peer.pid) + "/schedstat";
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return nullptr;
    std::unique_ptr<X11ServerCpu> cpu(new X11ServerCpu(file));
    if (!cpu->spent())
        return nullptr;
    return cpu;
}

X11ServerCpu::~X11ServerCpu()
{
    ::close(m_file);
}

std::optional<std::chrono::nanoseconds> X11ServerCpu::spent() const
{
    // "<time on the CPU in ns> <time waiting to run> <time slices>"
    std::array<char, 96> text {};
    const ssize_t length = pread(m_file, text.data(), text.size() - 1, 0);
    if (length <= 0)
        return std::nullopt;
    char* end = nullptr;
    const unsigned long long nanoseconds = std::strtoull(text.data(), &end, 10);
    if (end == text.data())
        return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(nanoseconds));
}
