// solvanectl: drives a running Solvane from scripts and from the desktop's own shortcut settings,
// through the program's interface on the session bus.

#include "BuildInfo.h"
#include "BusInterface.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

constexpr int failure = 1;
constexpr int usageError = 2;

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
    "  --help       show this help\n"
    "  --version    show the version\n";

void say(const char* message)
{
    std::fprintf(stderr, "solvanectl: %s\n", message);
}

int printUsage(std::FILE* to, int status)
{
    std::fputs(usage, to);
    return status;
}

// "1.25" or "62.5%" of the 0 to 2 scale; nothing for anything else, out of range included.
std::optional<double> parseLevel(QString text)
{
    text = text.trimmed();
    const bool percent = text.endsWith(QLatin1Char('%'));
    if (percent)
        text.chop(1);
    bool ok = false;
    double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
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

QDBusMessage call(const QString& interface, const QString& member, const QList<QVariant>& arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(MainAppBundleIdentifier),
                                                          QString::fromLatin1(ScriptingObjectPath), interface, member);
    message.setArguments(arguments);
    // Never start anything: a Solvane that does not run is reported, not launched.
    message.setAutoStartService(false);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
}

// 0 when the call went through; otherwise says why, once.
int outcome(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return 0;
    const QString name = reply.errorName();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")
        || !QDBusConnection::sessionBus().isConnected()) {
        say("Solvane is not running");
    } else {
        say(qPrintable(reply.errorMessage().isEmpty() ? name : reply.errorMessage()));
    }
    return failure;
}

QString levelText(double level)
{
    // Up to three decimals, without trailing zeros: 1.3, not 1.300 or 1.30000007.
    QString text = QString::number(level, 'f', 3);
    while (text.endsWith(QLatin1Char('0')))
        text.chop(1);
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

} // namespace

int run()
{
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty())
        return printUsage(stderr, usageError);
    const QString& command = args.first();
    const auto arity = [&](qsizetype wanted) { return args.size() == wanted + 1; };
    const QString ours = QString::fromLatin1(ScriptingInterfaceName);
    const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

    if (command == QLatin1String("--help") && arity(0))
        return printUsage(stdout, 0);
    if (command == QLatin1String("--version") && arity(0)) {
        std::printf("solvanectl %s\n", SolvaneVersion);
        return 0;
    }
    if (command == QLatin1String("up") && arity(0))
        return outcome(call(ours, QStringLiteral("StepUp")));
    if (command == QLatin1String("down") && arity(0))
        return outcome(call(ours, QStringLiteral("StepDown")));
    if (command == QLatin1String("settings") && arity(0))
        return outcome(call(ours, QStringLiteral("ShowSettings")));
    if (command == QLatin1String("get") && arity(0)) {
        const QDBusMessage reply = call(properties, QStringLiteral("Get"), { ours, QStringLiteral("Level") });
        if (const int status = outcome(reply))
            return status;
        const QVariant value = reply.arguments().value(0).value<QDBusVariant>().variant();
        std::printf("%s\n", qPrintable(levelText(value.toDouble())));
        return 0;
    }
    if (command == QLatin1String("set") && arity(1)) {
        const std::optional<double> level = parseLevel(args[1]);
        if (!level) {
            say("the level must be a number from 0 to 2, or a percentage from 0% to 100%");
            return failure;
        }
        return outcome(call(properties, QStringLiteral("Set"),
                            { ours, QStringLiteral("Level"), QVariant::fromValue(QDBusVariant(*level)) }));
    }
    say(qPrintable(QStringLiteral("unknown command or wrong arguments: %1 (see solvanectl --help)").arg(args.join(QLatin1Char(' ')))));
    return usageError;
}

int main(int argc, char** argv)
{
    int status = 0;
    {
        QCoreApplication app(argc, argv);
        status = run();
    }
    // Every call has had its answer by now. Qt's bus thread may still be handing the bus's own
    // greeting signals out while the process winds down its statics, and then prints warnings
    // about unknown types: the program ends here instead, with its output flushed.
    std::fflush(nullptr);
    std::_Exit(status);
}
