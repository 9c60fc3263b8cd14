/*
 * Turns bus address text into socket addresses and carries one request over a Unix socket.
 * sessionAddresses supplies the candidates; call connects to the first that accepts, sends login,
 * Hello and the request in one piece, and lets answer pull in bytes through a callback on
 * Socket::receive. One deadline, fixed at the start of call, governs the waits, so time spent on
 * connecting is taken from what is left for the answer. The timedOut flag, shared by reference,
 * tells answer why a read failed.
 */
#include "BusConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Gives -1 for a character that is no hex digit; unescaped relies on the sign to spot a broken
// escape. 'b' gives 'b' - 'a' + 10 = 11.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A value of a bus address, its %XX escapes undone; nothing for a broken escape.
std::optional<std::string> unescaped(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // Both digits must lie inside the value: for "%4", i + 2 equals the size, so it is refused
        // before value[i + 2] is read.
        if (i + 2 >= value.size())
            return std::nullopt;
        const int high = hexDigit(value[i + 1]);
        const int low = hexDigit(value[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%2f" gives 2 * 16 + 15 = 47, a slash. The two digits are then stepped over here, the
        // percent sign by the loop's ++i.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Milliseconds left to `deadline`, at least 0, for poll; rounded up, so that no wait ends early.
int remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd`; false at the deadline.
bool await(int fd, short events, Clock::time_point deadline)
{
    // An interrupted poll starts again with the time that is left, not with the full wait. A
    // positive result also covers an error or hang-up, which the caller finds out from its next
    // socket call.
    for (;;) {
        pollfd p { fd, events, 0 };
        const int r = ::poll(&p, 1, remaining(deadline));
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

// Owns one file descriptor and closes it on destruction; copying is deleted because two owners
// would close the same number twice.
class Socket {
public:
    Socket() = default;
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Non-blocking, so that a bus that stops accepting holds us no longer than the deadline.
    bool connect(const BusConnection::SocketAddress& address, Clock::time_point deadline)
    {
        // A failed attempt leaves its descriptor in m_fd, so the attempt at the next address
        // starts by closing it.
        close();
        sockaddr_un target {};
        target.sun_family = AF_UNIX;
        // An abstract name follows a leading zero byte, which the zeroed target already holds; a
        // path needs a zero after it instead. Either way one byte of sun_path is used up, so of
        // its 108 bytes on Linux a name may fill 107.
        const std::size_t offset = address.abstract ? 1 : 0;
        if (address.name.empty() || address.name.size() + offset + (address.abstract ? 0 : 1) > sizeof target.sun_path)
            return false;
        std::memcpy(target.sun_path + offset, address.name.data(), address.name.size());
        // An abstract name must be counted exactly: a trailing zero would become part of it and
        // name a different socket.
        const auto length
            = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + address.name.size() + (address.abstract ? 0 : 1));
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (m_fd < 0)
            return false;
        for (;;) {
            if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&target), length) == 0)
                return true;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // The listener's queue is full: try again shortly, within the deadline.
                if (remaining(deadline) == 0)
                    return false;
                ::poll(nullptr, 0, 1);
                continue;
            }
            if (errno != EINPROGRESS || !await(m_fd, POLLOUT, deadline))
                return false;
            // POLLOUT says only that the attempt has ended; SO_ERROR tells whether it succeeded.
            int error = 0;
            socklen_t size = sizeof error;
            return ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }

    bool send(const std::vector<std::uint8_t>& bytes, Clock::time_point deadline)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // The kernel may take just part of the bytes, so the next round goes on from `sent`.
            // MSG_NOSIGNAL makes writing to a closed connection an error return instead of a
            // SIGPIPE, which would by default end the program.
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                if (!await(m_fd, POLLOUT, deadline))
                    return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // Appends what has arrived; false at the end of the stream, an error, or the deadline.
    bool receive(std::vector<std::uint8_t>& into, Clock::time_point deadline, bool& timedOut)
    {
        std::uint8_t chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                into.insert(into.end(), chunk, chunk + n);
                return true;
            }
            if (n == 0)
                return false;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return false;
            if (!await(m_fd, POLLIN, deadline)) {
                // await also returns false when poll itself fails, so the clock decides whether
                // this was the deadline.
                timedOut = remaining(deadline) == 0;
                return false;
            }
        }
    }

private:
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
};

} // namespace

std::vector<BusConnection::SocketAddress> BusConnection::parseAddress(std::string_view address)
{
    std::vector<SocketAddress> found;
    while (!address.empty()) {
        const std::size_t end = address.find(';');
        std::string_view entry = address.substr(0, end);
        address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
        if (!entry.starts_with("unix:"))
            continue;
        entry.remove_prefix(5);
        std::optional<SocketAddress> socket;
        bool broken = false;
        while (!entry.empty()) {
            const std::size_t comma = entry.find(',');
            const std::string_view pair = entry.substr(0, comma);
            entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos) {
                broken = true;
                break;
            }
            const std::string_view key = pair.substr(0, equals);
            if (key != "path" && key != "abstract")
                continue; // guid and the like say nothing about where to connect
            std::optional<std::string> value = unescaped(pair.substr(equals + 1));
            // Exactly one place per entry.
            if (!value || value->empty() || socket) {
                // "unix:path=/a,abstract=b" names two places: the second key finds `socket` set
                // and the entry is dropped, while later entries are still read.
                broken = true;
                break;
            }
            socket = SocketAddress { std::move(*value), key == "abstract" };
        }
        if (socket && !broken)
            found.push_back(std::move(*socket));
    }
    return found;
}

std::vector<BusConnection::SocketAddress> BusConnection::sessionAddresses()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A non-empty variable decides alone: when none of its entries can be used, the result is
    // empty and XDG_RUNTIME_DIR is not consulted.
    if (address && *address)
        return parseAddress(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return {};
    return { SocketAddress { std::string(runtime) + "/bus", false } };
}

BusConnection::Outcome BusConnection::call(const std::vector<SocketAddress>& addresses,
    const std::vector<std::uint8_t>& call, std::uint32_t serial, std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    Socket socket;
    bool connected = false;
    for (const SocketAddress& address : addresses) {
        connected = socket.connect(address, deadline);
        if (connected)
            break;
    }
    if (!connected)
        return { Outcome::NoBus };

    // The login: a zero byte (where the bus reads our credentials), then the uid as decimal
    // digits in hex.
    char uid[32];
    std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(::getuid()));
    // The explicit 15 counts the zero byte and the 14 characters after it; without it the string
    // would end at that zero and be empty.
    std::string login("\0AUTH EXTERNAL ", 15);
    for (const char* c = uid; *c; ++c) {
        char hex[3];
        // Uid 1000 becomes "31303030", the character codes of its four digits.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(*c));
        login += hex;
    }
    login += "\r\nBEGIN\r\n";
    std::vector<std::uint8_t> out(login.begin(), login.end());
    // The bus expects Hello as the first message after the login, so it goes before `call`. Its
    // serial 1 lets answer tell a refused Hello from the reply to `call`.
    const std::vector<std::uint8_t> hello = BusMessage::methodCall(
        1, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
    out.insert(out.end(), hello.begin(), hello.end());
    out.insert(out.end(), call.begin(), call.end());
    if (!socket.send(out, deadline))
        return { remaining(deadline) == 0 ? Outcome::TimedOut : Outcome::Disconnected };

    bool timedOut = false;
    return answer([&](std::vector<std::uint8_t>& in) { return socket.receive(in, deadline, timedOut); }, serial,
        timedOut);
}
