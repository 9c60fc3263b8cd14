// solvanectl's own D-Bus client without a bus: the bytes of its method calls, the checks on every
// message a peer may send (malformed ones refused, never read past), the conversation read in
// pieces among signals, and the bus address list.
#include "BusConnection.h"
#include "BusMessage.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Assembles any message byte by byte, independently of BusMessage's own writer, so that the
// tests can also write what no valid writer would.
class Raw {
public:
    Bytes b;
    bool bigEndian = false;

    void pad(std::size_t to)
    {
        while (b.size() % to)
            b.push_back(0);
    }
    void u8(std::uint8_t v) { b.push_back(v); }
    void u32(std::uint32_t v)
    {
        pad(4);
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * (bigEndian ? 3 - i : i))));
    }
    void f64(double v)
    {
        pad(8);
        const auto bits = std::bit_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i)
            b.push_back(static_cast<std::uint8_t>(bits >> (8 * (bigEndian ? 7 - i : i))));
    }
    void str(std::string_view s)
    {
        u32(static_cast<std::uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
    void sig(std::string_view s)
    {
        u8(static_cast<std::uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
    }
};

struct Field {
    std::uint8_t code;
    std::string type; // "s", "o", "g" or "u"
    std::string text;
    std::uint32_t number = 0;
};

// A whole message: the fixed header, `fields`, the body `body` writes (its alignment counted
// from the message's start, as on the wire).
Bytes message(std::uint8_t type, std::uint32_t serial, const std::vector<Field>& fields,
    const std::function<void(Raw&)>& body = {}, bool bigEndian = false)
{
    Raw r;
    r.bigEndian = bigEndian;
    r.u8(bigEndian ? 'B' : 'l');
    r.u8(type);
    r.u8(0);
    r.u8(1);
    r.u32(0);
    r.u32(serial);
    r.u32(0);
    for (const Field& f : fields) {
        r.pad(8);
        r.u8(f.code);
        r.sig(f.type);
        if (f.type == "u")
            r.u32(f.number);
        else if (f.type == "g")
            r.sig(f.text);
        else
            r.str(f.text);
    }
    const std::size_t fieldsLength = r.b.size() - 16;
    r.pad(8);
    const std::size_t bodyStart = r.b.size();
    if (body)
        body(r);
    Raw length;
    length.bigEndian = bigEndian;
    length.u32(static_cast<std::uint32_t>(r.b.size() - bodyStart));
    std::copy(length.b.begin(), length.b.end(), r.b.begin() + 4);
    length.b.clear();
    length.u32(static_cast<std::uint32_t>(fieldsLength));
    std::copy(length.b.begin(), length.b.end(), r.b.begin() + 12);
    return r.b;
}

Bytes levelReply(bool bigEndian = false)
{
    return message(BusMessage::MethodReturn, 9,
        { { 5, "u", {}, 2 }, { 8, "g", "v" }, { 7, "s", ":1.4" } },
        [](Raw& r) {
            r.sig("d");
            r.f64(1.25);
        },
        bigEndian);
}

Bytes errorReply(std::string_view name, std::string_view text, std::uint32_t replySerial = 2)
{
    return message(BusMessage::Error, 10, { { 4, "s", std::string(name) }, { 5, "u", {}, replySerial }, { 8, "g", "s" } },
        [&](Raw& r) { r.str(text); });
}

Bytes nameAcquired()
{
    return message(BusMessage::Signal, 4,
        { { 1, "o", "/org/freedesktop/DBus" }, { 2, "s", "org.freedesktop.DBus" }, { 3, "s", "NameAcquired" },
            { 8, "g", "s" } },
        [](Raw& r) { r.str(":1.7"); });
}

Bytes helloReply()
{
    return message(BusMessage::MethodReturn, 1, { { 5, "u", {}, 1 }, { 8, "g", "s" } }, [](Raw& r) { r.str(":1.7"); });
}

std::optional<BusMessage> parse(const Bytes& b)
{
    return BusMessage::parse(b.data(), b.size());
}

void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The call solvanectl set sends, with its alignment pinned byte for byte: fields at multiples of
// 8, the string's length at 4, the variant's double at 8 after its one-byte signature.
TEST(BusMessage, methodCallBytes)
{
    const Bytes call = BusMessage::methodCall(7, "a", "/", "b.c", "D",
        { { BusMessage::Argument::String, "x" }, { BusMessage::Argument::VariantDouble, {}, 1.0 } },
        BusMessage::NoAutoStart);
    const Bytes expected = {
        'l', 1, 2, 1, 24, 0, 0, 0, 7, 0, 0, 0, 72, 0, 0, 0, // fixed header
        1, 1, 'o', 0, 1, 0, 0, 0, '/', 0, 0, 0, 0, 0, 0, 0, // path
        6, 1, 's', 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0, 0, 0, 0, // destination
        2, 1, 's', 0, 3, 0, 0, 0, 'b', '.', 'c', 0, 0, 0, 0, 0, // interface
        3, 1, 's', 0, 1, 0, 0, 0, 'D', 0, 0, 0, 0, 0, 0, 0, // member
        8, 1, 'g', 0, 2, 's', 'v', 0, // signature; the body starts at 88
        1, 0, 0, 0, 'x', 0, 1, 'd', 0, 0, 0, 0, 0, 0, 0, 0, // "x", the variant's signature, padding
        0, 0, 0, 0, 0, 0, 0xf0, 0x3f, // 1.0
    };
    EXPECT_EQ(call, expected);
    // And it reads back as what it is.
    const std::optional<BusMessage> m = parse(call);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), BusMessage::MethodCall);
    EXPECT_EQ(m->serial(), 7u);
    EXPECT_EQ(m->signature(), "sv");
    // Without arguments nor destination there is no signature field and no body.
    const Bytes hello = BusMessage::methodCall(1, {}, "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello");
    ASSERT_TRUE(parse(hello));
    EXPECT_EQ(hello[4], 0);
    EXPECT_EQ(hello.size() % 8, 0u);
}

TEST(BusMessage, readsWhatABusSends)
{
    for (const bool bigEndian : { false, true }) {
        const std::optional<BusMessage> reply = parse(levelReply(bigEndian));
        ASSERT_TRUE(reply) << bigEndian;
        EXPECT_EQ(reply->type(), BusMessage::MethodReturn);
        EXPECT_EQ(reply->serial(), 9u);
        EXPECT_EQ(reply->replySerial(), 2u);
        EXPECT_EQ(reply->variantDouble(), 1.25);
        EXPECT_EQ(reply->errorMessage(), "");
    }
    const std::optional<BusMessage> error = parse(errorReply("org.solvane.Solvane1.Error.InvalidLevel", "no level"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->type(), BusMessage::Error);
    EXPECT_EQ(error->errorName(), "org.solvane.Solvane1.Error.InvalidLevel");
    EXPECT_EQ(error->errorMessage(), "no level");
    EXPECT_EQ(error->variantDouble(), std::nullopt);
    ASSERT_TRUE(parse(nameAcquired()));
    EXPECT_EQ(parse(nameAcquired())->type(), BusMessage::Signal);
    // An error without text, and a Get answer that is not a double.
    const Bytes bare = message(BusMessage::Error, 3, { { 4, "s", "org.x.E" }, { 5, "u", {}, 2 } });
    ASSERT_TRUE(parse(bare));
    EXPECT_EQ(parse(bare)->errorMessage(), "");
    const Bytes text = message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 8, "g", "v" } }, [](Raw& r) {
        r.sig("s");
        r.str("1.5");
    });
    ASSERT_TRUE(parse(text));
    EXPECT_EQ(parse(text)->variantDouble(), std::nullopt);
    // Fields of a later version of the format are stepped over, whatever their type.
    const Bytes unknown = message(BusMessage::MethodReturn, 3,
        { { 200, "u", {}, 5 }, { 5, "u", {}, 2 }, { 201, "g", "a{sv}" } });
    ASSERT_TRUE(parse(unknown));
    EXPECT_EQ(parse(unknown)->replySerial(), 2u);
    // A body of containers: a{sv} with an array of structs inside, the shape of a signal's body.
    const Bytes nested = message(BusMessage::Signal, 5,
        { { 1, "o", "/a" }, { 2, "s", "a.b" }, { 3, "s", "C" }, { 8, "g", "sa{sv}as" } }, [](Raw& r) {
            r.str("org.solvane.Solvane1");
            r.u32(0);
            const std::size_t lengthAt = r.b.size() - 4;
            r.pad(8);
            const std::size_t start = r.b.size();
            r.str("Level");
            r.sig("d");
            r.f64(1.5);
            r.pad(8);
            r.str("HotKeys");
            r.sig("a(ss)");
            r.u32(0);
            r.pad(8);
            put32(r.b, lengthAt, static_cast<std::uint32_t>(r.b.size() - start));
            r.u32(0);
        });
    EXPECT_TRUE(parse(nested));
}

// Every way a peer's bytes can be wrong that the reader checks, each on an otherwise valid
// message: refused by parse, never read past (ASan watches).
TEST(BusMessage, refusesMalformedMessages)
{
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        { "endianness byte", [] { Bytes b = levelReply(); b[0] = 'x'; return b; }() },
        { "version 2", [] { Bytes b = levelReply(); b[3] = 2; return b; }() },
        { "type 0", [] { Bytes b = levelReply(); b[1] = 0; return b; }() },
        { "serial 0", message(BusMessage::MethodReturn, 0, { { 5, "u", {}, 2 } }) },
        { "body longer than said", [] { Bytes b = levelReply(); put32(b, 4, b[4] - 1u); return b; }() },
        { "body shorter than said", [] { Bytes b = levelReply(); put32(b, 4, b[4] + 8u); return b; }() },
        { "fields past the end", [] { Bytes b = levelReply(); put32(b, 12, 4096); return b; }() },
        { "fields length cutting a field", [] { Bytes b = levelReply(); put32(b, 12, b[12] - 2u); return b; }() },
        { "non-zero padding after the fields", [] { Bytes b = levelReply(); b[46] = 1; return b; }() },
        { "non-zero padding before the double", [] { Bytes b = levelReply(); b[b.size() - 9] = 1; return b; }() },
        { "string without its zero", [] { Bytes b = errorReply("a.b", "text"); b.back() = 'x'; return b; }() },
        { "string longer than the body", [] { Bytes b = errorReply("a.b", "text"); put32(b, b.size() - 9, 200); return b; }() },
        { "string with a zero inside", [] { Bytes b = errorReply("a.b", "text"); b[b.size() - 3] = 0; return b; }() },
        { "reply serial as a string", message(BusMessage::MethodReturn, 3, { { 5, "s", "2" } }) },
        { "path as a string", message(BusMessage::Signal, 3, { { 1, "s", "/a" }, { 2, "s", "a.b" }, { 3, "s", "C" } }) },
        { "return without reply serial", message(BusMessage::MethodReturn, 3, { { 7, "s", ":1.1" } }) },
        { "reply serial 0", message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 0 } }) },
        { "error without its name", message(BusMessage::Error, 3, { { 5, "u", {}, 2 } }) },
        { "signal without member", message(BusMessage::Signal, 3, { { 1, "o", "/a" }, { 2, "s", "a.b" } }) },
        { "field code 0", message(BusMessage::MethodReturn, 3, { { 0, "u", {}, 1 }, { 5, "u", {}, 2 } }) },
        { "file descriptors that were never negotiated",
            message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 9, "u", {}, 1 } }) },
        { "body without a signature", [] {
            return message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 } }, [](Raw& r) { r.u32(1); }); }() },
        { "signature with an open struct", message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 8, "g", "(i" } },
            [](Raw& r) { r.u32(1); }) },
        { "signature with a bare array", message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 8, "g", "a" } },
            [](Raw& r) { r.u32(0); }) },
        { "signature of an unknown type", message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 8, "g", "z" } }) },
        { "dict entry outside an array", message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 8, "g", "{sv}" } }) },
        { "variant of two types", message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 8, "g", "v" } },
            [](Raw& r) { r.sig("dd"); r.f64(1); r.f64(2); }) },
        { "boolean 2", message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 8, "g", "b" } },
            [](Raw& r) { r.u32(2); }) },
        { "array longer than the format allows", message(BusMessage::MethodReturn, 3,
            { { 5, "u", {}, 2 }, { 8, "g", "ay" } }, [](Raw& r) { r.u32((1u << 26) + 1); }) },
        { "array element past the array's end", message(BusMessage::MethodReturn, 3,
            { { 5, "u", {}, 2 }, { 8, "g", "au" } }, [](Raw& r) { r.u32(2); r.u32(0); }) },
        { "variants nested without end", [] {
            return message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 8, "g", "v" } }, [](Raw& r) {
                for (int i = 0; i < 100; ++i)
                    r.sig("v");
                r.sig("y");
                r.u8(0);
            }); }() },
        { "bytes after the body's values", message(BusMessage::MethodReturn, 3, { { 5, "u", {}, 2 }, { 8, "g", "y" } },
            [](Raw& r) { r.u8(1); r.u8(2); }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse(c.bytes));
    }
    // A length no bus allows is refused from the fixed header alone, before waiting for the rest.
    Bytes huge = levelReply();
    put32(huge, 4, 0xffffffff);
    EXPECT_EQ(BusMessage::frameSize(huge.data(), 16).state, BusMessage::Frame::Malformed);
}

// Every prefix of a valid message is too short: frameSize asks for more, parse takes nothing.
TEST(BusMessage, truncatedMessagesAreIncomplete)
{
    for (const Bytes& whole : { levelReply(), levelReply(true), errorReply("a.b", "went wrong"), nameAcquired() }) {
        ASSERT_TRUE(parse(whole));
        for (std::size_t length = 0; length < whole.size(); ++length) {
            SCOPED_TRACE(length);
            const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            const BusMessage::Frame frame = BusMessage::frameSize(part.data(), part.size());
            if (length < BusMessage::fixedHeaderSize)
                EXPECT_EQ(frame.state, BusMessage::Frame::Incomplete);
            else
                EXPECT_EQ(frame.size, whole.size());
            EXPECT_FALSE(parse(part));
        }
    }
}

// Random damage to valid messages: whatever parse makes of it, it never reads out of bounds
// and what it accepts answers its questions. Fixed seed, so that a failure repeats.
TEST(BusMessage, randomDamageNeverCrashes)
{
    const Bytes seeds[] = { levelReply(), levelReply(true), errorReply("a.b", "went wrong"), nameAcquired(), helloReply() };
    std::mt19937 random(20261219);
    int accepted = 0;
    for (int round = 0; round < 200000; ++round) {
        Bytes b = seeds[random() % std::size(seeds)];
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
            b[random() % b.size()] = static_cast<std::uint8_t>(random());
        if (random() % 8 == 0)
            b.resize(random() % (b.size() + 1));
        const BusMessage::Frame frame = BusMessage::frameSize(b.data(), b.size());
        const std::size_t length = frame.state == BusMessage::Frame::Complete ? std::min(frame.size, b.size()) : b.size();
        if (const std::optional<BusMessage> m = BusMessage::parse(b.data(), length)) {
            ++accepted;
            (void)m->errorMessage();
            (void)m->variantDouble();
        }
    }
    // Damage to padding-free bytes (names, the double) leaves some valid: the loop reached them.
    EXPECT_GT(accepted, 0);
}

struct Conversation {
    const char* name;
    std::vector<Bytes> chunks; // what the bus sends, read by read
    BusConnection::Outcome::State state;
};

Bytes text(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Splits `all` into pieces of `size` bytes: what short reads deliver.
std::vector<Bytes> pieces(const Bytes& all, std::size_t size)
{
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < all.size(); at += size)
        out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + size)));
    return out;
}

// The conversation after the call went out: the login line, Hello's answer, signals, the
// answer, in pieces of any size; the bus's refusals and its stream ending or breaking.
TEST(BusConnection, findsTheAnswerAmongWhatTheBusSends)
{
    const Bytes login = text("OK 1234567890abcdef1234567890abcdef\r\n");
    const Bytes good = joined({ login, helloReply(), nameAcquired(), errorReply("a.b", "not ours", 5), levelReply() });
    std::vector<Conversation> cases = {
        { "all at once", { good }, BusConnection::Outcome::Answered },
        { "a byte at a time", pieces(good, 1), BusConnection::Outcome::Answered },
        { "seven bytes at a time", pieces(good, 7), BusConnection::Outcome::Answered },
        { "login refused", { text("REJECTED EXTERNAL\r\n") }, BusConnection::Outcome::NoBus },
        { "Hello refused", { joined({ login, errorReply("org.freedesktop.DBus.Error.AccessDenied", "no", 1) }) },
            BusConnection::Outcome::NoBus },
        { "stream ends before the answer", pieces(joined({ login, helloReply() }), 5),
            BusConnection::Outcome::Disconnected },
        { "stream ends inside the answer", { joined({ login, [] { Bytes b = levelReply(); b.resize(b.size() - 3); return b; }() }) },
            BusConnection::Outcome::Disconnected },
        { "no line end in the login's answer", { Bytes(5000, 'O') }, BusConnection::Outcome::Malformed },
        { "garbage after the login", { joined({ login, text("HELLO WORLD, THIS IS NOT A MESSAGE") }) },
            BusConnection::Outcome::Malformed },
        { "a damaged signal before the answer", { joined({ login, [] { Bytes b = nameAcquired(); b.back() = 'x'; return b; }(), levelReply() }) },
            BusConnection::Outcome::Malformed },
    };
    for (const Conversation& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t next = 0;
        bool timedOut = false;
        const BusConnection::Outcome outcome = BusConnection::answer(
            [&](Bytes& in) {
                if (next == c.chunks.size())
                    return false;
                in.insert(in.end(), c.chunks[next].begin(), c.chunks[next].end());
                ++next;
                return true;
            },
            2, timedOut);
        EXPECT_EQ(outcome.state, c.state);
        if (c.state == BusConnection::Outcome::Answered) {
            ASSERT_TRUE(outcome.reply);
            EXPECT_EQ(outcome.reply->variantDouble(), 1.25);
        }
    }
    // The deadline, as the socket's reader reports it.
    bool timedOut = false;
    const BusConnection::Outcome late = BusConnection::answer(
        [&](Bytes&) {
            timedOut = true;
            return false;
        },
        2, timedOut);
    EXPECT_EQ(late.state, BusConnection::Outcome::TimedOut);
}

// A listening socket that plays the bus for one connection: takes what the client sends until
// the call has come, then sends `reply` in pieces of 3 bytes and closes (or, with `hold`, keeps
// the connection open and silent until the client is gone).
class FakeBus {
public:
    explicit FakeBus(bool abstract)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        char directory[] = "/tmp/solvanectl-bus-XXXXXX";
        m_directory = ::mkdtemp(directory) ? directory : "";
        m_address.name = abstract ? m_directory + "-abstract" : m_directory + "/bus";
        m_address.abstract = abstract;
        std::memcpy(a.sun_path + (abstract ? 1 : 0), m_address.name.data(), m_address.name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0)
            + m_address.name.size() + (abstract ? 0 : 1));
        m_ready = ::bind(m_listener, reinterpret_cast<const sockaddr*>(&a), length) == 0 && ::listen(m_listener, 1) == 0;
    }
    ~FakeBus()
    {
        // Wakes an accept that no client came to, so that a failed connect fails the test
        // rather than hanging it.
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
        if (!m_address.abstract)
            ::unlink(m_address.name.c_str());
        ::rmdir(m_directory.c_str());
    }
    FakeBus(const FakeBus&) = delete;
    FakeBus& operator=(const FakeBus&) = delete;

    void serve(Bytes reply, bool hold)
    {
        m_thread = std::thread([this, reply = std::move(reply), hold] {
            const int c = ::accept(m_listener, nullptr, nullptr);
            if (c < 0)
                return;
            // The login, Hello (serial 1) and the call (serial 2), all before any answer.
            std::uint8_t chunk[4096];
            for (;;) {
                const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                received.insert(received.end(), chunk, chunk + n);
                if (callsIn(received) == 2)
                    break;
            }
            for (std::size_t at = 0; at < reply.size(); at += 3) {
                ::send(c, reply.data() + at, std::min<std::size_t>(3, reply.size() - at), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (hold)
                while (::recv(c, chunk, sizeof chunk, 0) > 0) { }
            ::close(c);
        });
    }

    // The messages after the login and BEGIN lines: how many whole ones there are.
    static int callsIn(const Bytes& bytes)
    {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::size_t at = text.find("BEGIN\r\n");
        if (at == std::string_view::npos)
            return 0;
        at += 7;
        int count = 0;
        for (;;) {
            const BusMessage::Frame f = BusMessage::frameSize(bytes.data() + at, bytes.size() - at);
            if (f.state != BusMessage::Frame::Complete || bytes.size() - at < f.size)
                return count;
            at += f.size;
            ++count;
        }
    }

    bool ready() const { return m_ready; }
    const BusConnection::SocketAddress& address() const { return m_address; }
    Bytes received;

private:
    int m_listener = -1;
    bool m_ready = false;
    std::string m_directory;
    BusConnection::SocketAddress m_address;
    std::thread m_thread;
};

// The whole conversation through the real socket code, against a bus that answers in pieces,
// says nothing, or hangs up; a path and an abstract name.
TEST(BusConnection, talksToABusOnItsSocket)
{
    const Bytes login = text("OK 1234567890abcdef1234567890abcdef\r\n");
    const Bytes call = BusMessage::methodCall(2, "org.solvane.Solvane", "/org/solvane/Solvane",
        "org.freedesktop.DBus.Properties", "Get",
        { { BusMessage::Argument::String, "org.solvane.Solvane1" }, { BusMessage::Argument::String, "Level" } });
    const struct {
        const char* name;
        bool abstract;
        Bytes reply;
        bool hold;
        BusConnection::Outcome::State state;
    } cases[] = {
        { "answer in pieces", false, joined({ login, helloReply(), nameAcquired(), levelReply() }), false,
            BusConnection::Outcome::Answered },
        { "abstract name", true, joined({ login, helloReply(), levelReply() }), false,
            BusConnection::Outcome::Answered },
        { "silence", false, joined({ login, helloReply() }), true, BusConnection::Outcome::TimedOut },
        { "hang-up", true, joined({ login, helloReply() }), false, BusConnection::Outcome::Disconnected },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBus bus(c.abstract);
        ASSERT_TRUE(bus.ready());
        bus.serve(c.reply, c.hold);
        const auto start = std::chrono::steady_clock::now();
        const BusConnection::Outcome outcome
            = BusConnection::call({ { "/nonexistent/bus", false }, bus.address() }, call, 2, std::chrono::milliseconds(300));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(outcome.state, c.state);
        if (c.state == BusConnection::Outcome::TimedOut) {
            EXPECT_GE(took, std::chrono::milliseconds(300));
        }
        if (c.state == BusConnection::Outcome::Answered) {
            ASSERT_TRUE(outcome.reply);
            EXPECT_EQ(outcome.reply->variantDouble(), 1.25);
        }
        // What went out: the uid's login, BEGIN, then Hello and the call, unanswered between.
        const std::string uid = std::to_string(::getuid());
        std::string expected("\0AUTH EXTERNAL ", 15);
        for (const char digit : uid) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<unsigned char>(digit)));
            expected += hex;
        }
        expected += "\r\nBEGIN\r\n";
        if (c.hold)
            continue; // the fake's thread still holds `received` until the client is gone
        EXPECT_EQ(std::string(bus.received.begin(), bus.received.begin() + static_cast<std::ptrdiff_t>(
            std::min(expected.size(), bus.received.size()))), expected);
        EXPECT_EQ(FakeBus::callsIn(bus.received), 2);
    }
    // No socket at all.
    EXPECT_EQ(BusConnection::call({ { "/nonexistent/bus", false } }, call, 2, std::chrono::milliseconds(300)).state,
        BusConnection::Outcome::NoBus);
}

TEST(BusConnection, parsesTheAddressList)
{
    using A = BusConnection::SocketAddress;
    const struct {
        const char* address;
        std::vector<A> sockets;
    } cases[] = {
        { "unix:path=/run/user/1000/bus", { { "/run/user/1000/bus", false } } },
        { "unix:abstract=/tmp/dbus-Xy12,guid=0123456789abcdef0123456789abcdef", { { "/tmp/dbus-Xy12", true } } },
        { "tcp:host=localhost,port=4000;unix:path=/tmp/a%20b%2c", { { "/tmp/a b,", false } } },
        { "unix:path=/a;unix:abstract=b", { { "/a", false }, { "b", true } } },
        { "unix:path=/a,abstract=b", {} },
        { "unix:path=/a%2", {} },
        { "unix:path=/a%zz;unix:path=/b", { { "/b", false } } },
        { "unix:guid=0123", {} },
        { "unix:path", {} },
        { "unix:path=", {} },
        { "unixexec:path=/bin/true", {} },
        { "", {} },
        { ";;", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(BusConnection::parseAddress(c.address), c.sockets);
    }
}

} // namespace
