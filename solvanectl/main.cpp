// solvanectl: drives a running Solvane from scripts and from the desktop's own shortcut settings,
// through the program's interface on the session bus. Plain C++ with its own small D-Bus client
// on the bus's socket: a script's step costs one short process, not the start of a Qt
// application, nor the loading of a bus library and the libraries it pulls in.

#include "BuildInfo.h"
#include "BusInterface.h"

#include "BusConnection.h"
#include "BusMessage.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

constexpr int failure = 1;
constexpr int usageError = 2;
// The longest a call may wait for the program's answer.
constexpr std::chrono::milliseconds callTimeout { 5000 };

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

int notRunning()
{
    say("Solvane is not running");
    return failure;
}

// Calls `member` of `interface` on the program's object with `arguments`. 0 when the call went
// through (the answer is then in `reply`); otherwise says why, once, and returns 1. `ended`: the
// program may end before it answers, and ending was what was asked.
int callSolvane(const char* interface, const char* member, const std::vector<BusMessage::Argument>& arguments,
    std::optional<BusMessage>* reply = nullptr, bool ended = false)
{
    constexpr std::uint32_t serial = 2;
    // Never start anything: a Solvane that does not run is reported, not launched.
    const std::vector<std::uint8_t> call = BusMessage::methodCall(serial, MainAppBundleIdentifier,
        ScriptingObjectPath, interface, member, arguments, BusMessage::NoAutoStart);
    BusConnection::Outcome outcome
        = BusConnection::call(BusConnection::sessionAddresses(), call, serial, callTimeout);
    switch (outcome.state) {
    case BusConnection::Outcome::NoBus:
    case BusConnection::Outcome::Disconnected:
        return notRunning();
    case BusConnection::Outcome::TimedOut:
        say("Timed out");
        return failure;
    case BusConnection::Outcome::Malformed:
        say("the session bus sent a message that is not valid D-Bus; nothing was read from it");
        return failure;
    case BusConnection::Outcome::Answered:
        break;
    }
    const BusMessage& answer = *outcome.reply;
    if (answer.type() != BusMessage::Error) {
        if (reply)
            *reply = std::move(outcome.reply);
        return 0;
    }
    const std::string& name = answer.errorName();
    if (ended && name == "org.freedesktop.DBus.Error.NoReply")
        return 0;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner"
        || name == "org.freedesktop.DBus.Error.Disconnected")
        return notRunning();
    const std::string message = answer.errorMessage();
    say(message.empty() ? name : message);
    return failure;
}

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
            return callSolvane(ScriptingInterfaceName, m.member, {}, nullptr, m.command == "quit");
        }
    }
    if (command == "get" && arity(0)) {
        std::optional<BusMessage> reply;
        if (const int status = callSolvane(propertiesInterface, "Get",
                { { BusMessage::Argument::String, ScriptingInterfaceName }, { BusMessage::Argument::String, "Level" } },
                &reply))
            return status;
        const std::optional<double> level = reply->variantDouble();
        if (!level) {
            say("Solvane answered with a level that is no number");
            return failure;
        }
        std::printf("%s\n", levelText(*level).c_str());
        return 0;
    }
    if (command == "set" && arity(1)) {
        const std::optional<double> level = parseLevel(argv[2]);
        if (!level) {
            say("the level must be a number from 0 to 2, or a percentage from 0% to 100%");
            return failure;
        }
        return callSolvane(propertiesInterface, "Set",
            { { BusMessage::Argument::String, ScriptingInterfaceName }, { BusMessage::Argument::String, "Level" },
                { BusMessage::Argument::VariantDouble, {}, *level } });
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
