#pragma once

#include <umockdev.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Monitors on fake I2C buses of one fake graphics card, for the real libddcutil. Runs only in a
// process under umockdev's preload library (umockdev-wrapper): a umockdev testbed stands in for
// /sys and /dev, and an ioctl handler per /dev/i2c-N answers what the kernel's i2c-dev driver would
// pass on to the monitor: I2C_FUNCS, I2C_SLAVE, I2C_RDWR and plain read/write. At address 0x50 the
// monitor serves its EDID; at 0x37 it answers DDC/CI Get VCP Feature and takes Set VCP Feature,
// with the checksums of the DDC/CI standard (the XOR of every byte, the destination address
// 0x6E of a request, or the virtual host address 0x50 of a reply, included).
//
// The handlers run on a thread of their own, so that the library may be called from any thread
// of the test. Every method is thread-safe.
class FakeI2cMonitors {
public:
    enum class Answer {
        Normal,
        NullMessages, // every reply at 0x37 is the null message
        BadChecksum,  // every reply at 0x37 has a wrong checksum
        MaximumZero,  // brightness reports a maximum of 0
        NoBrightness, // Get VCP of 0x10 answers "unsupported"
    };
    struct Monitor {
        std::string manufacturer = "DEL"; // three letters
        std::uint16_t productCode = 0x4123;
        std::string model = "FAKE U2720Q";
        std::string serial; // the EDID's serial text; empty: none
        std::uint16_t value = 100;
        std::uint16_t maximum = 100;
        Answer answer = Answer::Normal;
        int glitches = 0;   // the next this many replies at 0x37 are null messages or damaged
        int delayMs = 0;    // every reply at 0x37 waits this long
        std::string connector; // the DRM connector's name after "card0-"; empty: DP-<bus>
    };

    FakeI2cMonitors();
    ~FakeI2cMonitors();
    FakeI2cMonitors(const FakeI2cMonitors&) = delete;
    FakeI2cMonitors& operator=(const FakeI2cMonitors&) = delete;

    // Puts `monitor` on a new bus /dev/i2c-`bus` behind the connector card0-DP-`bus` (or the
    // monitor's own).
    void add(int bus, Monitor monitor);
    // Swaps the monitors of two buses, as plugging each into the other's port does.
    void swap(int busA, int busB);
    // Changes the monitor of `bus` under the lock.
    template <typename F> void update(int bus, F change)
    {
        std::lock_guard lock(m_mutex);
        change(busNamed(bus).monitor);
    }

    Monitor monitor(int bus) const;
    // The values Set VCP Feature 0x10 brought to the monitor of `bus`, in order; kept with the
    // monitor across swaps.
    std::vector<std::uint16_t> writes(int bus) const;
    // The EDID the monitor serves at 0x50 (one block).
    static std::vector<std::uint8_t> edidOf(const Monitor& monitor);

private:
    struct Bus {
        int number = 0;
        std::string connectorPath;
        Monitor monitor;
        std::shared_ptr<std::vector<std::uint16_t>> writes;
        int address = 0;
        std::vector<std::uint8_t> reply;
        UMockdevIoctlBase* handler = nullptr;
    };

    Bus& busNamed(int number);
    const Bus& busNamed(int number) const;
    void setEdid(Bus& bus);
    void hostWrite(Bus& bus, const std::uint8_t* data, std::size_t length);
    int hostRead(Bus& bus, std::uint8_t* data, std::size_t length);
    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean onRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    static gboolean onWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    Bus* busOf(UMockdevIoctlClient* client);
    // A plain read or write of `client`: `move` gets the bus and the client's buffer under the
    // lock and gives the byte count, or -1 for ENXIO.
    template <typename F> gboolean transfer(UMockdevIoctlClient* client, F move)
    {
        std::lock_guard lock(m_mutex);
        Bus* bus = busOf(client);
        const int n = bus ? move(*this, *bus, *umockdev_ioctl_client_get_arg(client)) : -1;
        umockdev_ioctl_client_complete(client, n, n < 0 ? ENXIO : 0);
        return TRUE;
    }
    // Runs `work` on the server thread, whose main context the handlers are attached to, and
    // waits for it.
    void onServer(const std::function<void()>& work);

    UMockdevTestbed* m_testbed = nullptr;
    std::string m_card;
    std::string m_pci;
    GMainContext* m_context = nullptr;
    std::atomic<bool> m_stop {false};
    std::thread m_server;
    mutable std::mutex m_mutex; // guards m_buses' contents
    std::vector<std::unique_ptr<Bus>> m_buses;
};
