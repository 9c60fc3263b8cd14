// The autostart entry as real consumers read it, for bundles under awkward paths: it passes
// desktop-file-validate, `gio launch` of it starts the launcher copied into that bundle (which
// then starts the bundle's main program: a stub that records how it was started), and systemd's
// autostart generator makes a unit whose ExecStart names that launcher.
#include "BuildInfo.h"
#include "PrivateBus.h"
#include "XdgAutostartLoginItems.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;

// Puts a launcher and a stub main program in a bundle under an awkward folder name, has
// XdgAutostartLoginItems write the autostart entry, and hands that entry to outside programs that
// parse it by their own rules. The steps of a case share one temporary root, one private session
// bus and one environment, in which the marker path changes between the two launches. Proof of a
// start comes through a file the stub writes, which is polled for because a launch can return
// before the stub is done. systemd itself isn't run: the test reads ExecStart from the generated
// unit and starts that program directly.
const QString helperId = QString::fromLatin1(HelperBundleIdentifier);
const QString generator = QStringLiteral("/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator");

struct Result {
    // Stays -1 when the program did not start, crashed or ran out of time, so a check against 0
    // fails; output then holds QProcess's own error text.
    int exitCode = -1;
    QString output;
};

Result run(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    Result r;
    // A program that could not be started also makes waitForFinished return false, so a missing
    // tool ends here with its reason instead of hanging.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit) {
        r.output = process.errorString();
        return r;
    }
    r.exitCode = process.exitCode();
    // Both streams are joined so that a hint counts as output whichever stream the tool uses.
    r.output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    return r;
}

// The lines the stub main program wrote when it was started: its own path, then its arguments.
QStringList waitForMarker(const QString& path, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray data = file.readAll();
            // The marker can be opened as soon as the shell has created it, before its text is
            // there. The closing "end" line is written last, so a file without it is read again
            // after a pause.
            if (data.endsWith("\nend\n"))
                return QString::fromUtf8(data).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        }
        QThread::msleep(10);
    }
    // On timeout the empty list differs from the three expected lines, so the caller's comparison
    // fails.
    return {};
}

// ExecStart of a unit as systemd reads it: ":" turns off variable expansion; a word in double
// quotes with backslash escapes; %% for %.
QString execStartProgram(const QString& unit)
{
    QFile file(unit);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("ExecStart=")))
            continue;
        // 10 is the length of "ExecStart=".
        QString value = line.mid(10);
        if (value.startsWith(QLatin1Char(':')))
            value.remove(0, 1);
        QString word;
        const bool quoted = value.startsWith(QLatin1Char('"'));
        // Undoes the quoting for the first word: "/t/100%%/x" in quotes gives /t/100%/x. A
        // backslash takes the next character along with it, so an escaped quote joins the word
        // instead of ending it.
        for (qsizetype i = quoted ? 1 : 0; i < value.size(); ++i) {
            const QChar c = value[i];
            if (quoted && c == QLatin1Char('"'))
                break;
            if (!quoted && c == QLatin1Char(' '))
                break;
            if (c == QLatin1Char('\\') && i + 1 < value.size())
                word += value[++i];
            else if (c == QLatin1Char('%') && i + 1 < value.size() && value[i + 1] == QLatin1Char('%'))
                word += value[++i];
            else
                word += c;
        }
        // The first ExecStart line decides, and what follows its first word is dropped.
        return word;
    }
    return {};
}

struct PathCase {
    std::string name;
    QString folder; // the folder the bundle lies in
};

// GoogleTest finds this by argument type and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name;
}

class AwkwardPath : public testing::TestWithParam<PathCase> {};

TEST_P(AwkwardPath, entryStartsTheLauncherThroughRealConsumers)
{
    // Declared before the other locals, so it is destroyed last and its address in the environment
    // stays good for the programs started below.
    PrivateBus bus;
    ASSERT_TRUE(bus.error().isEmpty()) << qPrintable(bus.error());
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());

    // A bundle with a copy of the real launcher and a stub main program.
    const QString bundle = root.filePath(GetParam().folder + QStringLiteral("/Solvane.app"));
    // Nothing else in the test tells the launcher where the main program lies, so this nesting has
    // to match what the launcher expects of a bundle.
    const QString launcherDir = bundle + QStringLiteral("/Contents/Library/LoginItems/SVLoginLauncher.app/Contents/MacOS");
    const QString launcher = launcherDir + QStringLiteral("/SVLoginLauncher");
    const QString mainProgram = bundle + QStringLiteral("/Contents/MacOS/Solvane");
    ASSERT_TRUE(QDir().mkpath(launcherDir));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(mainProgram).path()));
    ASSERT_TRUE(QFile::copy(QStringLiteral(LOGIN_LAUNCHER), launcher));
    {
        // The inner block closes the stub before it is run: its text is flushed, and Linux refuses
        // to execute a file that is still open for writing.
        QFile stub(mainProgram);
        ASSERT_TRUE(stub.open(QIODevice::WriteOnly));
        // printf repeats its format for each argument, so one argument gives three lines: the
        // path, the argument and "end".
        stub.write("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" end > \"$SOLVANE_TEST_MARKER\"\n");
    }
    ASSERT_TRUE(QFile::setPermissions(mainProgram, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    const QString userDir = root.filePath(QStringLiteral("config/autostart"));
    XdgAutostartLoginItems items(userDir, {}, { { helperId, QStringLiteral("Solvane login launcher"), launcher } });
    ASSERT_TRUE(items.setLoginItemEnabled(helperId, true));
    const QString entry = userDir + QLatin1Char('/') + helperId + QStringLiteral(".desktop");

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus.address());
    // The generator looks in the autostart folder below XDG_CONFIG_HOME, which is userDir.
    // XDG_CONFIG_DIRS names a folder that is never made, so the machine's own entries produce no
    // units.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CONFIG_DIRS"), root.filePath(QStringLiteral("no-system-config")));
    env.remove(QStringLiteral("DISPLAY"));
    const QStringList started { mainProgram, QStringLiteral("launchAtLogin"), QStringLiteral("end") };

    const Result validation = run(QStringLiteral("desktop-file-validate"), { entry }, env);
    EXPECT_EQ(validation.exitCode, 0) << qPrintable(validation.output);
    // The validator can print hints and still exit with 0, so the exit code alone would miss them.
    EXPECT_EQ(validation.output, QString()) << "no hints either";

    const QString gioMarker = root.filePath(QStringLiteral("started-by-gio"));
    // The second launch gets a marker of its own; with a shared one, the file left by gio would
    // pass for a start from the unit.
    env.insert(QStringLiteral("SOLVANE_TEST_MARKER"), gioMarker);
    const Result gio = run(QStringLiteral("gio"), { QStringLiteral("launch"), entry }, env);
    EXPECT_EQ(gio.exitCode, 0) << qPrintable(gio.output);
    EXPECT_EQ(waitForMarker(gioMarker), started) << "gio launch did not start the launcher, or it not the main program";

    const QString units = root.filePath(QStringLiteral("units"));
    ASSERT_TRUE(QDir().mkpath(units));
    // A systemd generator takes three output folders, for normal, early and late units. Giving the
    // same one three times puts the unit in a known place whatever its priority.
    const Result generated = run(generator, { units, units, units }, env);
    ASSERT_EQ(generated.exitCode, 0) << qPrintable(generated.output);
    const QString unit = units + QStringLiteral("/app-") + helperId + QStringLiteral("@autostart.service");
    ASSERT_TRUE(QFileInfo::exists(unit)) << "no unit made: " << qPrintable(generated.output);
    const QString program = execStartProgram(unit);
    // Canonical paths match even if the temporary folder is reached through a symbolic link. A
    // program that doesn't exist gives an empty path, which can't equal that of the launcher
    // copied above.
    EXPECT_TRUE(QFileInfo(program).canonicalFilePath() == QFileInfo(launcher).canonicalFilePath())
        << "ExecStart names " << qPrintable(program);
    const QString systemdMarker = root.filePath(QStringLiteral("started-by-systemd-unit"));
    env.insert(QStringLiteral("SOLVANE_TEST_MARKER"), systemdMarker);
    const Result unitStart = run(program, {}, env);
    EXPECT_EQ(unitStart.exitCode, 0) << qPrintable(unitStart.output);
    EXPECT_EQ(waitForMarker(systemdMarker), started);
}

// Each folder name trips a different rule: $HOME and `id` would be expanded by a shell, %f is a
// field code in Exec, and a lone % has to be doubled. Case names stay alphanumeric because
// GoogleTest requires that of test names.
INSTANTIATE_TEST_SUITE_P(
    LoginItems, AwkwardPath,
    testing::Values(PathCase { "plain", QStringLiteral("Applications") }, PathCase { "space", QStringLiteral("My Apps") },
                    PathCase { "dollar", QStringLiteral("$HOME") }, PathCase { "backtick", QStringLiteral("`id`") },
                    PathCase { "doubleQuote", QStringLiteral("say \"hi\"") }, PathCase { "singleQuote", QStringLiteral("it's") },
                    PathCase { "backslash", QStringLiteral("back\\slash") }, PathCase { "backslashQ", QStringLiteral("a\\q") },
                    PathCase { "percent", QStringLiteral("100%") }, PathCase { "fieldCode", QStringLiteral("50%f") },
                    PathCase { "nonAscii", QStringLiteral("Grüße, Ελλάδα") },
                    PathCase { "everything", QStringLiteral("a b$`\"'\\%u é") }),
    [](const testing::TestParamInfo<PathCase>& p) { return p.param.name; });

} // namespace
