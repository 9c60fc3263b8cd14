/*
 * Splits a D-Bus address into entries, turns each into a Unix socket address and sends the opening
 * of the authentication there. The deadline is computed once and handed down, so all entries share
 * one bound. An entry that replies ends the search, and so does one that cannot be turned into a
 * socket address, even after silent ones. Nothing is kept between calls.
 */
#include "SessionBusProbe.h"

#include <QFileInfo>
#include <QList>
#include <QUrl>
#include <QtGlobal>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline)
{
    // Clamped at zero because a negative timeout would make poll() wait for ever. Fractions are
    // cut off, so 0.9 ms left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The socket address of a unix:path= or unix:abstract= entry; nothing for any other kind.
std::optional<std::pair<sockaddr_un, socklen_t>> unixAddress(const QByteArray& entry)
{
    if (!entry.startsWith("unix:"))
        return std::nullopt;
    // In unix:path=/tmp/bus,guid=ab the path pair is used and guid is skipped. The first path or
    // abstract key decides the result.
    for (const QByteArray& pair : entry.mid(5).split(',')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArray key = pair.left(equals);
        if (key != "path" && key != "abstract")
            continue;
        // Values are %-escaped in D-Bus addresses.
        const QByteArray value = QByteArray::fromPercentEncoding(pair.mid(equals + 1));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // An abstract name starts after a zero byte, which the zeroed structure already holds.
        const size_t offset = key == "abstract" ? 1 : 0;
        if (value.isEmpty() || static_cast<size_t>(value.size()) + offset >= sizeof address.sun_path)
            return std::nullopt;
        std::memcpy(address.sun_path + offset, value.constData(), static_cast<size_t>(value.size()));
        // A path's length includes its terminating zero, but an abstract name's must not, since
        // each byte counted there is part of the name. With a 2-byte family field,
        // /run/user/1000/bus gives 2 + 18 + 1 = 21 and the abstract name bus gives 2 + 1 + 3 = 6.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset
            + static_cast<size_t>(value.size()) + (key == "path" ? 1 : 0));
        return std::pair { address, length };
    }
    return std::nullopt;
}

bool answers(const sockaddr_un& address, socklen_t length, Clock::time_point deadline)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    // A listening unix socket takes a connection at once or, its queue full, refuses it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        // The credentials byte, then the first step of the authentication every client makes.
        const QByteArray uid = QByteArray::number(::getuid()).toHex();
        const QByteArray hello = QByteArray(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n";
        // A peer that has already closed must give an error here, not a SIGPIPE that ends the
        // process. A partial send counts as no answer.
        if (::send(fd, hello.constData(), static_cast<size_t>(hello.size()), MSG_NOSIGNAL)
            == static_cast<ssize_t>(hello.size())) {
            pollfd socket { fd, POLLIN, 0 };
            int ready = 0;
            // A signal can interrupt the wait; each retry takes the time still left, so signals
            // cannot stretch the bound.
            do
                ready = ::poll(&socket, 1, msLeft(deadline));
            while (ready < 0 && errno == EINTR);
            char reply[64];
            // The content is not read: even a rejection shows that the daemon is running. A closed
            // connection makes recv() return 0 and does not count.
            answered = ready > 0 && ::recv(fd, reply, sizeof reply, 0) > 0;
        }
    }
    ::close(fd);
    return answered;
}

} // namespace

namespace SessionBusProbe {

QByteArray sessionAddress()
{
    QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(QString::fromLocal8Bit(runtime + "/bus")).exists())
        return "unix:path=" + QUrl::toPercentEncoding(QString::fromLocal8Bit(runtime + "/bus"), "/");
    return {};
}

Answer ask(const QByteArray& address, std::chrono::milliseconds bound)
{
    const auto deadline = Clock::now() + bound;
    bool tried = false;
    for (const QByteArray& entry : address.split(';')) {
        if (entry.trimmed().isEmpty())
            continue;
        const auto socketAddress = unixAddress(entry.trimmed());
        // libdbus would go on to an entry that the probe cannot try.
        if (!socketAddress)
            return Answer::unknown;
        tried = true;
        if (answers(socketAddress->first, socketAddress->second, deadline))
            return Answer::answered;
        if (msLeft(deadline) == 0)
            break;
    }
    // An empty address, or one of blank entries alone, was never tried and so is unknown, not
    // silent.
    return tried ? Answer::silent : Answer::unknown;
}

} // namespace SessionBusProbe
