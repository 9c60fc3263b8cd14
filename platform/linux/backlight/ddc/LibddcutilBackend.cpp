/*
 * Finds external monitors through libddcutil, loaded at run time, and reads and sets their
 * brightness. detect() checks that an I2C node can be opened, loads the library, lists the
 * displays and tries a brightness read on each that answers; the ones that pass enter m_refs and
 * Detection::monitors together. The index given to read() and write() is a position in that list,
 * so both need an earlier detect() and hold good until the next. Calls into the library run under
 * libraryLock(), and a display stays open only as long as an OpenDisplay lives.
 */
#include "LibddcutilBackend.h"

#include <ddcutil_c_api.h>
#include <ddcutil_status_codes.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr DDCA_Vcp_Feature_Code brightnessFeature = 0x10;

// Not recursive: library(), statusText() and OpenDisplay rely on the caller holding it and must
// not take it themselves. As a local static it is built on first use.
std::mutex& libraryLock()
{
    static std::mutex lock;
    return lock;
}

// libddcutil, loaded on the worker the first time a monitor may be reached: the library sets
// itself up when it is loaded (reads its configuration, looks through /sys), which must not
// happen on the program's start path, nor at all where no I2C device can be opened.
struct Library {
    // decltype takes each signature from the library's header without referring to the symbol, so
    // the program needs no link to the library and a changed prototype shows up at compile time.
    decltype(&ddca_rc_name) rcName = nullptr;
    decltype(&ddca_rc_desc) rcDesc = nullptr;
    decltype(&ddca_enable_verify) enableVerify = nullptr;
    decltype(&ddca_redetect_displays) redetectDisplays = nullptr;
    decltype(&ddca_get_display_info_list2) getDisplayInfoList2 = nullptr;
    decltype(&ddca_free_display_info_list) freeDisplayInfoList = nullptr;
    decltype(&ddca_open_display2) openDisplay2 = nullptr;
    decltype(&ddca_close_display) closeDisplay = nullptr;
    decltype(&ddca_get_non_table_vcp_value) getNonTableVcpValue = nullptr;
    decltype(&ddca_set_non_table_vcp_value) setNonTableVcpValue = nullptr;
    std::string problem; // why it could not be loaded; empty when it was
};

// Under libraryLock(). Loaded once and kept for the life of the process.
const Library& library()
{
    // The outcome is kept either way: after a failed load, later detections report the same
    // problem until the process is restarted.
    static const Library loaded = [] {
        Library l;
        // RTLD_NOW resolves the library's own symbols here, so a missing dependency fails the load
        // and not some later call.
        void* handle = ::dlopen("libddcutil.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            l.problem = std::string("external monitors cannot be set: libddcutil cannot be loaded (")
                + (error ? error : "not found") + "); install the package libddcutil4";
            return l;
        }
        // Only the first missing name is recorded. One is enough for detect() to return before it
        // calls through a pointer that may be null.
        const auto bind = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
            if (!function && l.problem.empty())
                l.problem = std::string("external monitors cannot be set: libddcutil lacks ") + name;
        };
        bind(l.rcName, "ddca_rc_name");
        bind(l.rcDesc, "ddca_rc_desc");
        bind(l.enableVerify, "ddca_enable_verify");
        bind(l.redetectDisplays, "ddca_redetect_displays");
        bind(l.getDisplayInfoList2, "ddca_get_display_info_list2");
        bind(l.freeDisplayInfoList, "ddca_free_display_info_list");
        bind(l.openDisplay2, "ddca_open_display2");
        bind(l.closeDisplay, "ddca_close_display");
        bind(l.getNonTableVcpValue, "ddca_get_non_table_vcp_value");
        bind(l.setNonTableVcpValue, "ddca_set_non_table_vcp_value");
        return l;
    }();
    return loaded;
}

// The library detects once by itself, at the first listing; afterwards it must be told to. Its
// state is the process's, whichever object asks. Under libraryLock().
bool libraryHasDetected = false;

// Calls through the bound pointers unchecked, so it may run only once detect() has found
// Library::problem empty, and under libraryLock().
std::string statusText(DDCA_Status status)
{
    const char* name = library().rcName(status);
    const char* description = library().rcDesc(status);
    return std::string(name ? name : "error") + (description ? std::string(": ") + description : std::string());
}

// Why the library's answer leaves a monitor out, in words for its user.
std::string reasonFor(DDCA_Status status)
{
    switch (status) {
    case DDCRC_NULL_RESPONSE:
    case DDCRC_ALL_RESPONSES_NULL:
        return "it answers with null messages";
    case DDCRC_DDC_DATA:
    case DDCRC_BAD_DATA:
    case DDCRC_READ_ALL_ZERO:
    case DDCRC_ALL_TRIES_ZERO:
    case DDCRC_RETRIES:
        return "its answers are damaged (wrong checksums or lengths)";
    case DDCRC_REPORTED_UNSUPPORTED:
    case DDCRC_DETERMINED_UNSUPPORTED:
        return "it does not support brightness (VCP feature 0x10)";
    // Also reached when the display could not be opened, since detect() passes on the status of
    // whichever step failed.
    default:
        return "it does not answer its brightness (" + statusText(status) + ")";
    }
}

// The I2C nodes there are, and whether this process may open one of them: the library skips what
// it cannot open without telling why.
std::string accessProblem(const std::string& devRoot)
{
    std::vector<std::string> nodes;
    // With an error_code, a directory that cannot be opened gives an empty range and no exception;
    // it is then reported like one without I2C nodes.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(devRoot, error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("i2c-"))
            nodes.push_back(entry.path().string());
    }
    if (nodes.empty())
        return "external monitors cannot be set: there is no I2C device (/dev/i2c-*); the kernel module "
               "i2c-dev is not loaded (sudo modprobe i2c-dev)";
    int deniedErrno = 0;
    for (const std::string& node : nodes) {
        // Opened for reading and writing, as DDC/CI needs both. One node that opens is enough for
        // an empty answer, even where others are refused.
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            return {};
        }
        deniedErrno = errno;
    }
    // Reached only with at least one node and every open refused, so front() exists and
    // deniedErrno is the errno of the last refusal.
    return "external monitors cannot be set: " + nodes.front() + " and the other I2C devices may not be opened ("
        + std::strerror(deniedErrno)
        + "); install ddcutil for its udev rule, or join the i2c group (sudo adduser $USER i2c) and log in again";
}

std::optional<std::string> readFile(const std::filesystem::path& path)
{
    // nullopt means the file could not be opened. An empty file, such as the EDID of a connector
    // with nothing plugged in, gives an empty string.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    // Through a string stream: the iterator form trips the optimiser's -Wnull-dereference.
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The DRM connector whose DDC bus is `busNumber`, or whose EDID is `edid`; empty where none is.
std::string connectorOf(const std::string& sysfsRoot, int busNumber, const std::uint8_t* edid)
{
    const std::string bus = "i2c-" + std::to_string(busNumber);
    std::error_code error;
    // The first EDID match is only remembered: monitors without serials can share an EDID, so a
    // bus match found later in the directory still wins.
    std::string byEdid;
    for (const auto& entry : std::filesystem::directory_iterator(sysfsRoot + "/class/drm", error)) {
        // Connectors have names like card0-DP-1; the entry card0 is the adapter itself and has no
        // dash.
        std::string name = entry.path().filename().string();
        if (!name.starts_with("card") || name.find('-') == std::string::npos)
            continue;
        std::error_code linkError;
        const auto ddc = std::filesystem::read_symlink(entry.path() / "ddc", linkError);
        // DisplayPort's AUX channel hangs its I2C adapter under the connector itself.
        if ((!linkError && ddc.filename() == bus) || std::filesystem::exists(entry.path() / bus, linkError))
            return name;
        const auto contents = readFile(entry.path() / "edid");
        // The file may go on with extension blocks, so only the 128 bytes of the base block are
        // compared; the size check keeps memcmp inside shorter contents.
        if (byEdid.empty() && contents && contents->size() >= 128 && std::memcmp(contents->data(), edid, 128) == 0)
            byEdid = name;
    }
    return byEdid;
}

// Prefers the serial in text, then the binary one in EDID bytes 12 to 15, lowest byte first: 39 30
// 00 00 (hex) is 0x3039, giving "12345". With neither, the connector tells equal models apart, and
// such a monitor gets another identity on another connector. strnlen bounds the fixed arrays where
// no terminator fits.
DdcIdentity identityOf(const DDCA_Display_Info& info, const std::string& connector)
{
    DdcIdentity identity;
    identity.manufacturer = std::string(info.mfg_id, strnlen(info.mfg_id, sizeof info.mfg_id));
    identity.productCode = info.product_code;
    identity.serial = std::string(info.sn, strnlen(info.sn, sizeof info.sn));
    if (identity.serial.empty()) {
        const std::uint32_t binary = static_cast<std::uint32_t>(info.edid_bytes[12])
            | static_cast<std::uint32_t>(info.edid_bytes[13]) << 8 | static_cast<std::uint32_t>(info.edid_bytes[14]) << 16
            | static_cast<std::uint32_t>(info.edid_bytes[15]) << 24;
        if (binary != 0)
            identity.serial = std::to_string(binary);
        else
            identity.connector = connector;
    }
    return identity;
}

// Opens the display for one operation and closes it again.
class OpenDisplay {
public:
    // The caller holds libraryLock() from before construction until after destruction, because
    // closing calls the library too.
    explicit OpenDisplay(DDCA_Display_Ref ref)
        : m_status(library().openDisplay2(ref, true, &m_handle))
    {
    }
    ~OpenDisplay()
    {
        if (m_status == DDCRC_OK)
            (void)library().closeDisplay(m_handle);
    }
    OpenDisplay(const OpenDisplay&) = delete;
    OpenDisplay& operator=(const OpenDisplay&) = delete;

    DDCA_Status status() const { return m_status; }
    DDCA_Display_Handle handle() const { return m_handle; }

private:
    // Must stay declared before m_status: members are initialised in this order, and the open that
    // yields m_status fills m_handle. The other way round, nullptr would overwrite the handle.
    DDCA_Display_Handle m_handle = nullptr;
    DDCA_Status m_status;
};

} // namespace

LibddcutilBackend::LibddcutilBackend(std::string sysfsRoot, std::string devRoot)
    : m_sysfsRoot(std::move(sysfsRoot))
    , m_devRoot(std::move(devRoot))
{
}

LibddcutilBackend::~LibddcutilBackend() = default;

DdcBackend::Detection LibddcutilBackend::detect()
{
    Detection detection;
    // Cleared before the early returns, so that after a detection that fails read() and write()
    // answer "no such monitor" and use no voided ref.
    m_refs.clear();
    detection.noAccess = accessProblem(m_devRoot);
    if (!detection.noAccess.empty())
        return detection;

    std::lock_guard lock(libraryLock());
    const Library& ddcutil = library();
    if (!ddcutil.problem.empty()) {
        detection.noAccess = ddcutil.problem;
        return detection;
    }
    // Our own read before each write stands in for the library's read after it.
    (void)ddcutil.enableVerify(false);
    if (libraryHasDetected)
        (void)ddcutil.redetectDisplays();
    // Set before the listing, so a listing that fails is still followed by a redetection the next
    // time.
    libraryHasDetected = true;
    // The true asks for displays that do not answer as well, so that they can be named in leftOut.
    // A failed listing gives an empty detection with no reason.
    DDCA_Display_Info_List* list = nullptr;
    if (ddcutil.getDisplayInfoList2(true, &list) != DDCRC_OK || !list)
        return detection;
    for (int i = 0; i < list->ct; ++i) {
        const DDCA_Display_Info& info = list->info[i];
        // Monitors controlled over USB are passed over silently; the bus number read below is
        // valid only for an I2C path.
        if (info.path.io_mode != DDCA_IO_I2C)
            continue;
        DdcBackend::Monitor monitor;
        monitor.connector = connectorOf(m_sysfsRoot, info.path.path.i2c_busno, info.edid_bytes);
        monitor.identity = identityOf(info, monitor.connector);
        monitor.edid.assign(std::begin(info.edid_bytes), std::end(info.edid_bytes));
        monitor.model = std::string(info.model_name, strnlen(info.model_name, sizeof info.model_name));
        const std::string name = "the monitor " + (monitor.model.empty() ? monitor.identity.manufacturer : monitor.model)
            + " on " + (monitor.connector.empty() ? "/dev/i2c-" + std::to_string(info.path.path.i2c_busno) : monitor.connector);
        // Displays that answer are numbered from 1; the library gives the others zero or less.
        if (info.dispno <= 0) {
            detection.leftOut.push_back(name + " is left out: it does not answer DDC/CI (turned off in its own menu, "
                                               "or it answers with null messages or damaged replies)");
            continue;
        }
        DDCA_Non_Table_Vcp_Value value {};
        DDCA_Status status = DDCRC_OK;
        {
            // The block closes the display before the result is judged, so it is not held open on
            // any of the paths below.
            const OpenDisplay display(info.dref);
            status = display.status();
            if (status == DDCRC_OK)
                status = ddcutil.getNonTableVcpValue(display.handle(), brightnessFeature, &value);
        }
        if (status != DDCRC_OK) {
            detection.leftOut.push_back(name + " is left out: " + reasonFor(status));
            continue;
        }
        // Values come as high and low byte: mh 0x01 and ml 0x2C make 0x012C, a maximum of 300.
        monitor.maximum = static_cast<std::uint16_t>(value.mh << 8 | value.ml);
        monitor.current = static_cast<std::uint16_t>(value.sh << 8 | value.sl);
        // Without a range, each panel brightness would map to 0.
        if (monitor.maximum == 0) {
            detection.leftOut.push_back(name + " is left out: it reports a maximum brightness of 0");
            continue;
        }
        // Both lists grow together, after the last continue; a push to only one would make read()
        // and write() address the wrong monitor.
        m_refs.push_back(info.dref);
        detection.monitors.push_back(std::move(monitor));
    }
    // The strings and EDID bytes have been copied by now; the refs are used beyond the list, until
    // the next detect().
    ddcutil.freeDisplayInfoList(list);
    return detection;
}

// Sets *current and *maximum only on success and *error only on failure. m_refs is looked at
// before the lock is taken, so calls on one object must not overlap.
bool LibddcutilBackend::read(std::size_t index, std::uint16_t* current, std::uint16_t* maximum, std::string* error)
{
    if (index >= m_refs.size()) {
        *error = "no such monitor";
        return false;
    }
    // Declared before the display, hence released after it: the close still happens under the
    // lock.
    std::lock_guard lock(libraryLock());
    const OpenDisplay display(m_refs[index]);
    DDCA_Status status = display.status();
    DDCA_Non_Table_Vcp_Value value {};
    if (status == DDCRC_OK)
        status = library().getNonTableVcpValue(display.handle(), brightnessFeature, &value);
    if (status != DDCRC_OK) {
        *error = statusText(status);
        return false;
    }
    *current = static_cast<std::uint16_t>(value.sh << 8 | value.sl);
    *maximum = static_cast<std::uint16_t>(value.mh << 8 | value.ml);
    return true;
}

// Sends the value as two bytes, 300 as 0x01 and 0x2C, without checking it against the maximum,
// which is left to the caller. With verification off, true means the library reported no error,
// not that the monitor was read back.
bool LibddcutilBackend::write(std::size_t index, std::uint16_t value, std::string* error)
{
    if (index >= m_refs.size()) {
        *error = "no such monitor";
        return false;
    }
    std::lock_guard lock(libraryLock());
    const OpenDisplay display(m_refs[index]);
    DDCA_Status status = display.status();
    if (status == DDCRC_OK)
        status = library().setNonTableVcpValue(display.handle(), brightnessFeature, static_cast<std::uint8_t>(value >> 8),
                                              static_cast<std::uint8_t>(value & 0xff));
    if (status != DDCRC_OK) {
        *error = statusText(status);
        return false;
    }
    return true;
}
