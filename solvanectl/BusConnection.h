#pragma once

// One short conversation with the session bus on its socket, for solvanectl: connect, log in
// with the caller's uid (SASL EXTERNAL), Hello, one method call, its answer. The login, Hello and
// the call go out in one write without waiting between them, as the bus allows; the answer is
// read under one deadline for the whole conversation. Single-threaded, blocking the caller up to
// that deadline; no file descriptors are negotiated.

#include "BusMessage.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class BusConnection {
public:
    // One socket to try: a path in the file system, or a name in the abstract namespace.
    struct SocketAddress {
        std::string name;
        bool abstract = false;
        bool operator==(const SocketAddress&) const = default;
    };
    // The unix: entries of a bus address list ("unix:path=/run/user/1000/bus;unix:abstract=x"),
    // in order, their values unescaped; entries of other transports and broken entries are left
    // out.
    static std::vector<SocketAddress> parseAddress(std::string_view address);
    // The session bus: DBUS_SESSION_BUS_ADDRESS, or $XDG_RUNTIME_DIR/bus when it is unset or
    // empty; nothing when neither is set.
    static std::vector<SocketAddress> sessionAddresses();

    struct Outcome {
        enum State {
            Answered, // `reply` holds the call's method return or error
            NoBus, // no socket answered, or the bus refused the login or Hello
            TimedOut, // no answer before the deadline
            Disconnected, // the bus closed the connection before the answer
            Malformed, // the bus sent bytes that are no valid message
        };
        Outcome(State s, std::optional<BusMessage> r = std::nullopt) : state(s), reply(std::move(r)) { }
        State state;
        std::optional<BusMessage> reply;
    };

    // Connects to the first of `addresses` that accepts, logs in, and sends `call` (a method
    // call whose serial is `serial`, not 1: Hello has 1); waits up to `timeout` in all.
    static Outcome call(const std::vector<SocketAddress>& addresses, const std::vector<std::uint8_t>& call,
        std::uint32_t serial, std::chrono::milliseconds timeout);

    // The answer to the call with `serial` among the bytes `read` delivers, after the login's
    // reply line: every other message (Hello's reply, NameAcquired, any signal) is passed over.
    // `read` appends what arrived to its argument and returns false at the end of the stream
    // or the deadline (`timedOut` then says which). Separate from the socket for the tests.
    template <typename Read>
    static Outcome answer(Read read, std::uint32_t serial, bool& timedOut);
};

template <typename Read>
BusConnection::Outcome BusConnection::answer(Read read, std::uint32_t serial, bool& timedOut)
{
    // The longest login reply line taken ("OK " and a 32-digit guid fit many times over).
    constexpr std::size_t longestLine = 4096;
    std::vector<std::uint8_t> in;
    bool loggedIn = false;
    for (;;) {
        if (!loggedIn) {
            const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
            const std::size_t end = text.find("\r\n");
            if (end != std::string_view::npos) {
                if (!text.starts_with("OK "))
                    return { Outcome::NoBus };
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(end + 2));
                loggedIn = true;
            } else if (in.size() > longestLine) {
                return { Outcome::Malformed };
            }
        }
        while (loggedIn) {
            const BusMessage::Frame frame = BusMessage::frameSize(in.data(), in.size());
            if (frame.state == BusMessage::Frame::Malformed)
                return { Outcome::Malformed };
            if (frame.state == BusMessage::Frame::Incomplete || in.size() < frame.size)
                break;
            std::optional<BusMessage> message = BusMessage::parse(in.data(), frame.size);
            if (!message)
                return { Outcome::Malformed };
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frame.size));
            const bool isReply = message->type() == BusMessage::MethodReturn || message->type() == BusMessage::Error;
            if (isReply && message->replySerial() == 1 && message->type() == BusMessage::Error)
                return { Outcome::NoBus };
            if (isReply && message->replySerial() == serial)
                return { Outcome::Answered, std::move(message) };
        }
        if (!read(in))
            return { timedOut ? Outcome::TimedOut : Outcome::Disconnected };
    }
}
