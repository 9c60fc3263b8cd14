// solvanectl: drives a running Solvane from scripts and from the desktop's own shortcut settings,
// through the program's interface on the session bus. Plain C++ on sd-bus: a script's step
// costs one short process, not the start of a Qt application.

#include "BuildInfo.h"
#include "BusInterface.h"

#include <systemd/sd-bus.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr int failure = 1;
constexpr int usageError = 2;
// The longest a call may wait for the program's answer.
constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;

const char usage[] =
    "Usage: solvanectl COMMAND\n"
    "Drives the brightness level of a running Solvane (0 is darkest, 1 the lowest backlight, 2 full).\n"
    "\n"
    "Commands:\n"
    "  up           one step brighter, as the Brighter shortcut\n"
    "  down         one step darker, as the Darker shortcut\n"
    "  get          print the level\n"
    "  set LEVEL    set the level: a number from 0 to 2, or a percentage of that scale (45%)\n"
    "  settings     show Solvane's settings\n"
    "  quit         end the running Solvane, as its Quit does\n"
    "  --help       show this help\n"
    "  --version    show the version\n";

const char propertiesInterface[] = "org.freedesktop.DBus.Properties";

void say(std::string_view message)
{
    std::fprintf(stderr, "solvanectl: %.*s\n", static_cast<int>(message.size()), message.data());
}

int printUsage(std::FILE* to, int status)
{
    std::fputs(usage, to);
    return status;
}

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view space = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// "1.25" or "62.5%" of the 0 to 2 scale; nothing for anything else, out of range included.
std::optional<double> parseLevel(std::string_view text)
{
    text = trimmed(text);
    const bool percent = text.ends_with('%');
    if (percent)
        text.remove_suffix(1);
    if (text.starts_with('+'))
        text.remove_prefix(1);
    double value = 0.0;
    // from_chars reads the C locale's decimal point whatever the user's locale, and no hex.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    if (percent) {
        if (value < 0.0 || value > 100.0)
            return std::nullopt;
        value = value / 100.0 * 2.0;
    }
    if (value < 0.0 || value > 2.0)
        return std::nullopt;
    return value;
}

std::string levelText(double level)
{
    // Up to three decimals, without trailing zeros: 1.3, not 1.300 or 1.30000007.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", level);
    std::string text(buffer);
    while (text.ends_with('0'))
        text.pop_back();
    if (text.ends_with('.'))
        text.pop_back();
    if (text == "-0")
        text = "0";
    return text;
}

// The session bus and one call on it, ended on every path.
class Bus {
public:
    Bus() { m_status = open(); }
    ~Bus()
    {
        sd_bus_error_free(&m_error);
        sd_bus_message_unref(m_reply);
        sd_bus_flush_close_unref(m_bus);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Calls `member` of `interface` on the program's object; `append` adds the arguments. 0 when
    // the call went through (the reply is then reply()); otherwise says why, once, and returns 1.
    // `ended`: the program may end before it answers, and ending was what was asked.
    template <typename Append>
    int call(const char* interface, const char* member, Append append, bool ended = false)
    {
        if (m_status < 0)
            return notRunning();
        sd_bus_message* message = nullptr;
        int r = sd_bus_message_new_method_call(m_bus, &message, MainAppBundleIdentifier, ScriptingObjectPath,
                                               interface, member);
        // Never start anything: a Solvane that does not run is reported, not launched.
        if (r >= 0)
            r = sd_bus_message_set_auto_start(message, 0);
        if (r >= 0)
            r = append(message);
        if (r >= 0)
            r = sd_bus_call(m_bus, message, callTimeoutMicroseconds, &m_error, &m_reply);
        sd_bus_message_unref(message);
        if (r >= 0 || (ended && sd_bus_error_has_name(&m_error, "org.freedesktop.DBus.Error.NoReply")))
            return 0;
        if (!sd_bus_error_is_set(&m_error) || sd_bus_error_has_name(&m_error, "org.freedesktop.DBus.Error.ServiceUnknown")
            || sd_bus_error_has_name(&m_error, "org.freedesktop.DBus.Error.NameHasNoOwner")
            || sd_bus_error_has_name(&m_error, "org.freedesktop.DBus.Error.Disconnected"))
            return notRunning();
        say(m_error.message && *m_error.message ? m_error.message : m_error.name);
        return failure;
    }
    sd_bus_message* reply() const { return m_reply; }

private:
    // sd_bus_open_user, less one round trip: no file descriptors pass over this connection, so
    // they are not negotiated.
    int open()
    {
        int r = sd_bus_new(&m_bus);
        if (r < 0)
            return r;
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        std::string fallback;
        if (!address || !*address) {
            const char* runtime = std::getenv("XDG_RUNTIME_DIR");
            if (!runtime || !*runtime)
                return -ENOENT;
            fallback = "unix:path=" + std::string(runtime) + "/bus";
            address = fallback.c_str();
        }
        if ((r = sd_bus_set_address(m_bus, address)) < 0 || (r = sd_bus_set_bus_client(m_bus, 1)) < 0
            || (r = sd_bus_negotiate_fds(m_bus, 0)) < 0)
            return r;
        return sd_bus_start(m_bus);
    }

    static int notRunning()
    {
        say("Solvane is not running");
        return failure;
    }

    sd_bus* m_bus = nullptr;
    int m_status = 0;
    sd_bus_error m_error {}; // SD_BUS_ERROR_NULL, which is a C compound literal
    sd_bus_message* m_reply = nullptr;
};

int run(int argc, char** argv)
{
    if (argc < 2)
        return printUsage(stderr, usageError);
    const std::string_view command = argv[1];
    const auto arity = [&](int wanted) { return argc == wanted + 2; };

    if (command == "--help" && arity(0))
        return printUsage(stdout, 0);
    if (command == "--version" && arity(0)) {
        std::printf("solvanectl %s\n", SolvaneVersion);
        return 0;
    }
    const struct {
        std::string_view command;
        const char* member;
    } methods[] = { { "up", "StepUp" }, { "down", "StepDown" }, { "settings", "ShowSettings" }, { "quit", "Exit" } };
    for (const auto& m : methods) {
        if (command == m.command && arity(0)) {
            Bus bus;
            return bus.call(ScriptingInterfaceName, m.member, [](sd_bus_message*) { return 0; }, m.command == "quit");
        }
    }
    if (command == "get" && arity(0)) {
        Bus bus;
        if (const int status = bus.call(propertiesInterface, "Get", [](sd_bus_message* m) {
                return sd_bus_message_append(m, "ss", ScriptingInterfaceName, "Level");
            }))
            return status;
        double level = 0.0;
        if (sd_bus_message_read(bus.reply(), "v", "d", &level) < 0) {
            say("Solvane answered with a level that is no number");
            return failure;
        }
        std::printf("%s\n", levelText(level).c_str());
        return 0;
    }
    if (command == "set" && arity(1)) {
        const std::optional<double> level = parseLevel(argv[2]);
        if (!level) {
            say("the level must be a number from 0 to 2, or a percentage from 0% to 100%");
            return failure;
        }
        Bus bus;
        return bus.call(propertiesInterface, "Set", [&](sd_bus_message* m) {
            return sd_bus_message_append(m, "ssv", ScriptingInterfaceName, "Level", "d", *level);
        });
    }
    std::string arguments;
    for (int i = 1; i < argc; ++i)
        arguments += (i > 1 ? " " : "") + std::string(argv[i]);
    say("unknown command or wrong arguments: " + arguments + " (see solvanectl --help)");
    return usageError;
}

} // namespace

int main(int argc, char** argv)
{
    return run(argc, argv);
}
