/*
 * Repeats two checks until a deadline: an X connection attempt on a helper thread, then a connect
 * to the Wayland socket on the calling thread. The attempt's result comes back through a future,
 * so the loop can go on asking the stop callback and looking at the runtime directory while the
 * attempt hangs. The session flag is separate state that the wait does not read.
 */
#include "CompositorWait.h"

#include <QByteArray>
#include <QFileInfo>
#include <QtGlobal>

#include <xcb/xcb.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace {
constexpr std::chrono::milliseconds pollInterval { 100 };

bool wayland = false;

QByteArray waylandSocketPath()
{
    QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.startsWith('/'))
        return name;
    return qgetenv("XDG_RUNTIME_DIR") + '/' + name;
}

bool waylandSocketTakesConnections()
{
    const QByteArray path = waylandSocketPath();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: with the 108 bytes of sun_path on Linux,
    // 107 is the longest that passes.
    if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// One try at the X server, on a thread of its own: xcb_connect waits for the server's answer.
std::future<bool> tryXServer()
{
    // Shared with the thread, which may outlive this call and the wait. A promise's future, unlike
    // one from std::async, does not block when it is destroyed, so the caller can give up on a
    // hung attempt.
    auto answered = std::make_shared<std::promise<bool>>();
    std::future<bool> result = answered->get_future();
    std::thread([answered] {
        int screen = 0;
        xcb_connection_t* connection = xcb_connect(nullptr, &screen);
        const bool ok = connection && xcb_connection_has_error(connection) == 0;
        if (connection)
            xcb_disconnect(connection);
        answered->set_value(ok);
    }).detach();
    return result;
}

bool sessionGone()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && !QFileInfo(QString::fromLocal8Bit(runtime)).isDir();
}
} // namespace

namespace CompositorWait {

void setWaylandSession(bool waylandSession)
{
    wayland = waylandSession;
}

bool waylandSession()
{
    return wayland;
}

bool waitUntilServed(std::chrono::milliseconds bound, const std::function<bool()>& stop)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::future<bool> x = tryXServer();
    while (std::chrono::steady_clock::now() < deadline) {
        if (stop() || sessionGone())
            return false;
        // The same attempt is kept while it is unanswered, so one wait never has two of them
        // pending.
        if (x.wait_for(pollInterval) != std::future_status::ready)
            continue;
        if (x.get() && waylandSocketTakesConnections())
            return true;
        // An attempt that fails at once would otherwise make the loop spin and start threads
        // without pause.
        std::this_thread::sleep_for(pollInterval);
        x = tryXServer();
    }
    return false;
}

} // namespace CompositorWait
