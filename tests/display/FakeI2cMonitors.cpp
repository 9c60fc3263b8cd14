/*
 * Plays DDC/CI monitors behind umockdev's fake I2C nodes, so that a client's ioctls, reads and
 * writes end in hostWrite and hostRead. The constructor starts a server thread that owns the GLib
 * main context and the testbed; work on the testbed is sent there through onServer, and the ioctl
 * handlers run there too. A DDC exchange takes two steps: hostWrite checks a request and leaves a
 * reply on the bus, and a later hostRead delivers it, spoilt if the monitor's settings say so. The
 * bus list and its contents are shared between test threads and the server under m_mutex, which
 * must be free whenever a caller waits for the server.
 */
#include "FakeI2cMonitors.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <future>

namespace {

constexpr int edidAddress = 0x50;
// A 7-bit bus address: shifted left by one for the write direction, 0x37 becomes the 0x6E that
// seeds a request's checksum.
constexpr int ddcAddress = 0x37;
constexpr std::uint8_t displayAddress = 0x6e; // the monitor's address as a reply's source
constexpr std::uint8_t hostAddress = 0x51;
constexpr std::uint8_t virtualHostAddress = 0x50; // taken into a reply's checksum
constexpr std::uint8_t getVcpRequest = 0x01;
constexpr std::uint8_t getVcpReply = 0x02;
constexpr std::uint8_t setVcpRequest = 0x03;
constexpr std::uint8_t brightness = 0x10;
constexpr std::uint8_t vcpVersion = 0xdf;

// Appends the byte that brings the XOR of the virtual host address and the whole reply to 0. The
// seed is never sent, so a receiver has to start from the same 0x50.
std::vector<std::uint8_t> withReplyChecksum(std::vector<std::uint8_t> reply)
{
    std::uint8_t sum = virtualHostAddress;
    for (const std::uint8_t b : reply)
        sum ^= b;
    reply.push_back(sum);
    return reply;
}

// The bytes 6E 80 BE: a length of 0 with the top bit set, then 0x50 ^ 0x6E ^ 0x80 = 0xBE. hostRead
// sends it whenever no reply is waiting.
const std::vector<std::uint8_t>& nullMessage()
{
    static const std::vector<std::uint8_t> message = withReplyChecksum({displayAddress, 0x80});
    return message;
}

// An EDID descriptor of text (monitor name 0xFC, serial 0xFF): up to 13 characters, ended by a
// newline and padded with spaces.
void putText(std::uint8_t* descriptor, std::uint8_t tag, const std::string& text)
{
    // Bytes 0 to 2 and 4 are left as they are and must already be 0: zeros at the start tell a
    // text descriptor from a detailed timing. edidOf meets this with its zero-filled block.
    descriptor[3] = tag;
    std::memset(descriptor + 5, ' ', 13);
    const std::size_t n = std::min<std::size_t>(text.size(), 13);
    std::memcpy(descriptor + 5, text.data(), n);
    // Text of 13 characters or more fills the field and gets no newline. "FAKE U2720Q" has 11, so
    // the newline lands at offset 16 and one space follows it.
    if (n < 13)
        descriptor[5 + n] = '\n';
}

} // namespace

FakeI2cMonitors::FakeI2cMonitors()
{
    // The thread borrows this promise from the constructor's frame, which is sound only because
    // the constructor waits below and the thread leaves it alone after set_value. The wait also
    // makes m_context, m_testbed, m_pci and m_card visible to the constructing thread.
    std::promise<void> ready;
    m_server = std::thread([this, &ready] {
        m_context = g_main_context_new();
        // Pushed before the testbed and the handlers are made, so that GLib code on this thread
        // that asks for the default context gets the one iterated below.
        g_main_context_push_thread_default(m_context);
        m_testbed = umockdev_testbed_new();
        gchar* pci = umockdev_testbed_add_device(m_testbed, "pci", "0000:00:02.0", nullptr, "class", "0x030000",
                                                 "vendor", "0x8086", nullptr, "DRIVER", "i915", nullptr);
        gchar* card = umockdev_testbed_add_device(m_testbed, "drm", "card0", pci, nullptr, "DEVNAME",
                                                  "/dev/dri/card0", nullptr);
        m_pci = pci;
        m_card = card;
        g_free(pci);
        g_free(card);
        ready.set_value();
        // Each iteration blocks until there is something to dispatch, so setting m_stop alone
        // would not end the loop; the destructor also wakes the context.
        while (!m_stop)
            g_main_context_iteration(m_context, TRUE);
        g_object_unref(m_testbed);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    });
    ready.get_future().wait();
}

FakeI2cMonitors::~FakeI2cMonitors()
{
    // The order matters: the flag is set before the wakeup, so the woken loop sees it. The
    // handlers are released after the join, when no callback can still be running on them or on
    // m_buses.
    m_stop = true;
    g_main_context_wakeup(m_context);
    m_server.join();
    for (const auto& bus : m_buses)
        g_object_unref(bus->handler);
}

// Queues a callback on the server's context and blocks until it has run. Called on the server
// thread itself, g_main_context_invoke runs the work at once, so the wait returns immediately.
void FakeI2cMonitors::onServer(const std::function<void()>& work)
{
    struct Call {
        const std::function<void()>* work;
        std::promise<void> done;
    } call {&work, {}};
    g_main_context_invoke(
        m_context,
        [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            (*c->work)();
            // `c` points into the waiting caller's frame, which may be gone once the promise is
            // set; nothing after this line may use it.
            c->done.set_value();
            return G_SOURCE_REMOVE;
        },
        &call);
    call.done.get_future().wait();
}

void FakeI2cMonitors::add(int number, Monitor monitor)
{
    auto bus = std::make_unique<Bus>();
    bus->number = number;
    bus->monitor = std::move(monitor);
    bus->writes = std::make_shared<std::vector<std::uint16_t>>();
    // The vector holds pointers, so this address stays valid when a later add makes it grow.
    Bus* raw = bus.get();
    {
        // The lock ends with this block, before onServer: the work there takes it again on another
        // thread, and holding it across the wait would deadlock.
        std::lock_guard lock(m_mutex);
        m_buses.push_back(std::move(bus));
    }
    // Builds the device tree from the top down, since each device needs its parent's path: adapter
    // under the PCI card, i2c-dev node under the adapter, connector under the DRM card. Bus 3
    // gives i2c-3, /dev/i2c-3 with device number 89:3 and, unless the monitor names its own
    // connector, card0-DP-3.
    onServer([this, raw] {
        const std::string name = "i2c-" + std::to_string(raw->number);
        const std::string dev = "/dev/" + name;
        const std::string minor = std::to_string(raw->number);
        gchar* adapter = umockdev_testbed_add_device(m_testbed, "i2c", name.c_str(), m_pci.c_str(), "name",
                                                     "i915 gmbus dpb", nullptr, nullptr);
        gchar* node = umockdev_testbed_add_device(m_testbed, "i2c-dev", name.c_str(), adapter, "name", "i915 gmbus dpb",
                                                  "dev", ("89:" + minor).c_str(), nullptr, "DEVNAME", dev.c_str(),
                                                  "MAJOR", "89", "MINOR", minor.c_str(), nullptr);
        const std::string connector = "card0-"
            + (raw->monitor.connector.empty() ? "DP-" + std::to_string(raw->number) : raw->monitor.connector);
        gchar* connectorPath = umockdev_testbed_add_device(m_testbed, "drm", connector.c_str(), m_card.c_str(), "status",
                                                           "connected", "enabled", "enabled", nullptr, nullptr);
        raw->connectorPath = connectorPath;
        // Ties the connector to its I2C adapter, as the kernel's DRM connectors do, so that a
        // reader of sysfs can tell which bus belongs to which output.
        umockdev_testbed_set_attribute_link(m_testbed, connectorPath, "ddc", ("../../" + name).c_str());
        {
            std::lock_guard lock(m_mutex);
            setEdid(*raw);
        }
        raw->handler = umockdev_ioctl_base_new();
        // Every bus connects the same three static functions with `this` as their data; they find
        // the bus again from the client's device node through busOf.
        g_signal_connect(raw->handler, "handle-ioctl", G_CALLBACK(onIoctl), this);
        g_signal_connect(raw->handler, "handle-read", G_CALLBACK(onRead), this);
        g_signal_connect(raw->handler, "handle-write", G_CALLBACK(onWrite), this);
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(m_testbed, dev.c_str(), raw->handler, &error)) {
            ADD_FAILURE() << "attach_ioctl " << dev << ": " << error->message;
            g_error_free(error);
        }
        // WORKAROUND: an attached node exists only as umockdev's socket, so a listing of /dev
        // (libddcutil's way of finding buses) would not show it; a plain file gives it a name there.
        gchar* root = umockdev_testbed_get_root_dir(m_testbed);
        std::ofstream(std::string(root) + dev).flush();
        g_free(root);
        g_free(connectorPath);
        g_free(node);
        g_free(adapter);
    });
}

void FakeI2cMonitors::swap(int a, int b)
{
    {
        std::lock_guard lock(m_mutex);
        // An unknown number throws here, on the caller's thread and before anything is exchanged.
        // The node, the connector path, the selected address and a waiting reply stay with the
        // bus; the monitor takes its write record along.
        Bus& x = busNamed(a);
        Bus& y = busNamed(b);
        std::swap(x.monitor, y.monitor);
        std::swap(x.writes, y.writes);
    }
    // The handlers take the lock on the server thread: it is not held while waiting for it.
    onServer([&] {
        std::lock_guard lock(m_mutex);
        setEdid(busNamed(a));
        setEdid(busNamed(b));
    });
}

FakeI2cMonitors::Monitor FakeI2cMonitors::monitor(int bus) const
{
    std::lock_guard lock(m_mutex);
    return busNamed(bus).monitor;
}

std::vector<std::uint16_t> FakeI2cMonitors::writes(int bus) const
{
    std::lock_guard lock(m_mutex);
    return *busNamed(bus).writes;
}

// The caller holds m_mutex, and must keep it for as long as it uses the reference's contents. The
// first bus with the number wins.
FakeI2cMonitors::Bus& FakeI2cMonitors::busNamed(int number)
{
    for (const auto& bus : m_buses)
        if (bus->number == number)
            return *bus;
    throw std::out_of_range("no fake bus " + std::to_string(number));
}

const FakeI2cMonitors::Bus& FakeI2cMonitors::busNamed(int number) const
{
    return const_cast<FakeI2cMonitors*>(this)->busNamed(number);
}

// Builds the block from the monitor alone, so the sysfs attribute and the bytes read at 0x50 agree
// for the same monitor. Bytes not set here stay 0, among them byte 126, the count of extension
// blocks.
std::vector<std::uint8_t> FakeI2cMonitors::edidOf(const Monitor& monitor)
{
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::memcpy(edid.data(), header, sizeof header);
    // Three letters, five bits each ('A' is 1), big-endian.
    const auto letter = [&](std::size_t i) { return static_cast<unsigned>(monitor.manufacturer.at(i) - 'A' + 1); };
    // "DEL" gives 4, 5 and 12: 4096 + 160 + 12 = 0x10AC, stored as 10 AC. The product code below
    // goes low byte first, so 0x4123 is stored as 23 41. A manufacturer shorter than three letters
    // makes at() throw.
    const unsigned id = letter(0) << 10 | letter(1) << 5 | letter(2);
    edid[8] = static_cast<std::uint8_t>(id >> 8);
    edid[9] = static_cast<std::uint8_t>(id);
    edid[10] = static_cast<std::uint8_t>(monitor.productCode);
    edid[11] = static_cast<std::uint8_t>(monitor.productCode >> 8);
    edid[16] = 1;   // week
    edid[17] = 30;  // 2020
    edid[18] = 1;   // EDID 1.4
    edid[19] = 4;
    edid[20] = 0xa5; // digital, DisplayPort
    // The four 18-byte descriptors start at 54, 72, 90 and 108. Those without text get the dummy
    // tag 0x10.
    putText(&edid[54], 0xfc, monitor.model);
    if (!monitor.serial.empty())
        putText(&edid[72], 0xff, monitor.serial);
    else
        edid[72 + 3] = 0x10; // a dummy descriptor
    edid[90 + 3] = 0x10;
    edid[108 + 3] = 0x10;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i)
        sum += edid[i];
    // Brings the sum of all 128 bytes to 0 modulo 256. If the first 127 already sum to 0, the 256
    // is cut to 0 by the cast.
    edid[127] = static_cast<std::uint8_t>(256 - (sum & 0xff));
    return edid;
}

// Runs on the server thread with m_mutex held, from add and swap. The connector path must be set
// first.
void FakeI2cMonitors::setEdid(Bus& bus)
{
    std::vector<std::uint8_t> edid = edidOf(bus.monitor);
    umockdev_testbed_set_attribute_binary(m_testbed, bus.connectorPath.c_str(), "edid", edid.data(),
                                          static_cast<gint>(edid.size()));
}

void FakeI2cMonitors::hostWrite(Bus& bus, const std::uint8_t* data, std::size_t length)
{
    if (bus.address != ddcAddress)
        return; // the EDID's offset byte: it is always read from 0
    // Dropped before any check, so after a Set or an ignored request the next read gets the null
    // message and not an older answer.
    bus.reply.clear();
    // source, length | 0x80, opcode, ...; the request's checksum takes 0x6E in.
    if (length < 4 || data[0] != hostAddress)
        return;
    std::uint8_t sum = displayAddress;
    for (std::size_t i = 0; i < length; ++i)
        sum ^= data[i];
    // The request carries its own checksum as the last byte, so a good one cancels to 0. A Get of
    // brightness is 51 82 01 10 AC: 0x6E ^ 0x51 ^ 0x82 ^ 0x01 ^ 0x10 = 0xAC.
    if (sum != 0)
        return; // a monitor ignores a request with a wrong checksum
    Monitor& m = bus.monitor;
    const std::uint8_t opcode = data[2];
    // Seven bytes are source, length, opcode, feature, value high, value low and checksum; 30
    // arrives as 51 84 03 10 00 1E B6. The value is stored as sent, without a check against the
    // maximum, and recorded even if it changes nothing. The monitor's answer mode plays no part,
    // so NoBrightness still takes a Set.
    if (opcode == setVcpRequest && length >= 7 && data[3] == brightness) {
        m.value = static_cast<std::uint16_t>(data[4] << 8 | data[5]);
        bus.writes->push_back(m.value);
        return;
    }
    if (opcode != getVcpRequest)
        return;
    const std::uint8_t feature = data[3];
    std::uint16_t maximum = 0;
    std::uint16_t current = 0;
    bool supported = false;
    if (feature == brightness && m.answer != Answer::NoBrightness) {
        supported = true;
        maximum = m.answer == Answer::MaximumZero ? 0 : m.maximum;
        current = m.value;
    } else if (feature == vcpVersion) {
        supported = true;
        current = 0x0201; // MCCS 2.1
    }
    // Eight bytes follow the length byte, hence 0x88. A brightness of 30 out of 100 becomes 6E 88
    // 02 00 10 00 00 64 00 1E DE. An unsupported feature has 1 as its fourth byte and zeros for
    // both values.
    bus.reply = withReplyChecksum({displayAddress, 0x88, getVcpReply, static_cast<std::uint8_t>(supported ? 0 : 1),
                                   feature, 0, static_cast<std::uint8_t>(maximum >> 8),
                                   static_cast<std::uint8_t>(maximum), static_cast<std::uint8_t>(current >> 8),
                                   static_cast<std::uint8_t>(current)});
}

// Gives the byte count, or -1 for an address where nothing answers, which the callers turn into
// ENXIO. The EDID comes from its start at each read, and at most 128 bytes of it.
int FakeI2cMonitors::hostRead(Bus& bus, std::uint8_t* data, std::size_t length)
{
    if (bus.address == edidAddress) {
        const std::vector<std::uint8_t> edid = edidOf(bus.monitor);
        const std::size_t n = std::min(length, edid.size());
        std::memcpy(data, edid.data(), n);
        return static_cast<int>(n);
    }
    if (bus.address != ddcAddress)
        return -1;
    Monitor& m = bus.monitor;
    // Sleeps on the server thread with m_mutex held, so the other buses and methods such as
    // writes() wait as well.
    if (m.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(m.delayMs));
    // A copy, so damage done below does not reach bus.reply: reading again without a new request
    // gives the same answer.
    std::vector<std::uint8_t> reply = bus.reply.empty() ? nullMessage() : bus.reply;
    const bool glitch = m.glitches > 0;
    if (glitch)
        --m.glitches;
    // The count is already lowered here, so glitches alternate and the last one is a null message:
    // 3 leaves 2, 1, 0 and gives null, damaged, null. Flipping bits in the last byte is enough to
    // spoil the checksum.
    if (m.answer == Answer::NullMessages || (glitch && m.glitches % 2 == 0))
        reply = nullMessage();
    else if (m.answer == Answer::BadChecksum || glitch)
        reply.back() ^= 0x5a;
    // A read longer than the reply is filled up with zeros and counts as complete.
    std::memset(data, 0, length);
    std::memcpy(data, reply.data(), std::min(length, reply.size()));
    return static_cast<int>(length);
}

FakeI2cMonitors::Bus* FakeI2cMonitors::busOf(UMockdevIoctlClient* client)
{
    const std::string node = umockdev_ioctl_client_get_devnode(client);
    for (const auto& bus : m_buses)
        if (node == "/dev/i2c-" + std::to_string(bus->number))
            return bus.get();
    return nullptr;
}

// Runs on the server thread and holds m_mutex throughout. Each path completes the request exactly
// once and returns TRUE to say that it was handled.
gboolean FakeI2cMonitors::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* monitors = static_cast<FakeI2cMonitors*>(self);
    std::lock_guard lock(monitors->m_mutex);
    Bus* bus = monitors->busOf(client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    if (!bus) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    GError* error = nullptr;
    if (request == I2C_FUNCS) {
        // The argument is a pointer into the client's memory; resolving it at offset 0 gives the
        // word it points to.
        UMockdevIoctlData* functions = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned long), &error);
        const unsigned long value = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
        std::memcpy(functions->data, &value, sizeof value);
        g_object_unref(functions);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
        unsigned long address = 0;
        // Here the argument is the address itself and not a pointer, so it is read from the
        // argument's own bytes. It is kept per bus, so clients of one node share it.
        std::memcpy(&address, arg->data, sizeof address);
        bus->address = static_cast<int>(address);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (request == I2C_RDWR) {
        // Follows three levels of client pointers: the argument to the transfer header, its first
        // field to the message array, and each message's buf to its bytes. Every resolved level is
        // released after use.
        UMockdevIoctlData* transfer = umockdev_ioctl_data_resolve(arg, 0, sizeof(i2c_rdwr_ioctl_data), &error);
        i2c_rdwr_ioctl_data rdwr {};
        std::memcpy(&rdwr, transfer->data, sizeof rdwr);
        UMockdevIoctlData* messages = umockdev_ioctl_data_resolve(transfer, 0, rdwr.nmsgs * sizeof(i2c_msg), &error);
        // Success reports the number of messages, as the kernel does. A failed read sets -1, which
        // also ends the loop, so later messages are not carried out.
        long result = rdwr.nmsgs;
        for (unsigned i = 0; i < rdwr.nmsgs && result >= 0; ++i) {
            i2c_msg message {};
            std::memcpy(&message, messages->data + i * sizeof(i2c_msg), sizeof message);
            UMockdevIoctlData* buffer =
                umockdev_ioctl_data_resolve(messages, i * sizeof(i2c_msg) + offsetof(i2c_msg, buf), message.len, &error);
            // Each message names its own address, and the last one stays selected for plain reads
            // and writes that follow.
            bus->address = message.addr;
            if (message.flags & I2C_M_RD) {
                if (monitors->hostRead(*bus, buffer->data, message.len) < 0)
                    result = -1;
            } else {
                monitors->hostWrite(*bus, buffer->data, message.len);
            }
            g_object_unref(buffer);
        }
        g_object_unref(messages);
        g_object_unref(transfer);
        umockdev_ioctl_client_complete(client, result, result < 0 ? ENXIO : 0);
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

gboolean FakeI2cMonitors::onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<FakeI2cMonitors*>(self)->transfer(client, [](FakeI2cMonitors& m, Bus& bus, UMockdevIoctlData& arg) {
        return m.hostRead(bus, arg.data, static_cast<std::size_t>(arg.data_len));
    });
}

// Reports the full length even for a request that hostWrite ignored: the client learns of that
// only from the null message it reads next.
gboolean FakeI2cMonitors::onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<FakeI2cMonitors*>(self)->transfer(client, [](FakeI2cMonitors& m, Bus& bus, UMockdevIoctlData& arg) {
        m.hostWrite(bus, arg.data, static_cast<std::size_t>(arg.data_len));
        return arg.data_len;
    });
}
