// Login items as XDG autostart entries, on temporary folders: the job list the session would
// see, enabling and disabling, and the failures that must leave nothing behind (read-only
// folders as an unprivileged user, for whom modes count, and a full disk in a private mount
// namespace). The launcher's registration is also read through LaunchAtLogin.
#include "BuildInfo.h"
#include "ControllerHarness.h"
#include "LaunchAtLogin.h"
#include "XdgAutostartLoginItems.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <utility>
#include <vector>

namespace {

// Runs XdgAutostartLoginItems against real folders and judges it by the files it leaves and the
// jobs it reads back. Tree lays out a temporary root; a test puts entries there by hand or through
// setLoginItemEnabled, then reads the list and names the files, so leftovers show up. The two
// tests about folder rights and a full disk start the command-line tool as a separate process and
// compare its printed text, since they need another user or another mount namespace than the test
// has. Both of them require root.
const QString helperId = QString::fromLatin1(HelperBundleIdentifier);
const QString helperFile = helperId + QStringLiteral(".desktop");

// The entry texts differ in the switch under test: explicitly on, hidden, switched off, or with
// neither key, which counts as on.
const QString enabledText = QStringLiteral("[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true\n"
                                           "X-GNOME-Autostart-enabled=true\n");
const QString hiddenText = QStringLiteral("[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true\nHidden=true\n");
const QString switchedOffText = QStringLiteral("[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true\n"
                                               "X-GNOME-Autostart-enabled=false\n");
const QString plainText = QStringLiteral("[Desktop Entry]\nType=Application\nName=A\nExec=/bin/true\n");
// The off switches lie in a second group. A reader that looked for the keys without keeping track
// of groups would wrongly take this entry for disabled.
const QString keysElsewhereText = QStringLiteral("[Desktop Entry]\nType=Application\nExec=/bin/true\n"
                                                 "[Desktop Action off]\nHidden=true\nX-GNOME-Autostart-enabled=false\n");

using Jobs = std::vector<std::pair<QString, bool>>;

// A list that could not be had turns into an empty one here, so a test that must tell the two
// apart checks has_value itself.
Jobs jobsOf(const std::optional<QList<JobDictionary>>& list)
{
    Jobs jobs;
    for (const JobDictionary& job : list.value_or(QList<JobDictionary>()))
        jobs.emplace_back(job.value(QStringLiteral("Label")).toString(), job.value(QStringLiteral("OnDemand")).toBool());
    return jobs;
}

bool writeFile(const QString& path, const QString& text)
{
    // The result isn't needed: if the folder can't be made, opening the file fails and false is
    // returned.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) >= 0;
}

// A missing file and an empty one both give an empty string, so callers compare against text that
// isn't empty.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A temporary root, open to every user, with a user folder, one system folder and a launcher.
struct Tree {
    // Comes first because the paths below are built from it in declaration order. It is also
    // destroyed last, and takes the whole tree with it.
    QTemporaryDir root;
    QString user = root.filePath(QStringLiteral("config/autostart"));
    QString system = root.filePath(QStringLiteral("xdg/autostart"));
    QString launcher = root.filePath(QStringLiteral("bundle/SVLoginLauncher"));

    // Makes neither autostart folder. The cases for a missing folder, and for one made on
    // enabling, depend on that.
    Tree()
    {
        // QTemporaryDir gives its folder to the owner alone. Without the read and execute bits for
        // others, the tool run as nobody could not reach anything inside.
        QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                               | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        writeFile(launcher, QStringLiteral("#!/bin/sh\n"));
        // The user nobody falls under the bits for others, so those must include execute for the
        // launcher to count as a program there too.
        QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                            | QFile::ExeOther);
    }

    // Takes the launcher's path so that a test can name one that is missing or unusable. Objects
    // from separate calls share nothing but the files in the tree.
    XdgAutostartLoginItems items(const QString& helperExecutable) const
    {
        return XdgAutostartLoginItems(user, { system }, { { helperId, QStringLiteral("Solvane login launcher"), helperExecutable } });
    }
    XdgAutostartLoginItems items() const { return items(launcher); }

    static QStringList files(const QString& directory)
    {
        // Hidden and system entries are included so that a leftover temporary file is seen even
        // with a leading dot or as a dangling link. A missing folder gives an empty list, just
        // like an empty one.
        return QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }
};

struct ReadCase {
    std::string name;
    std::vector<std::pair<QString, QString>> user;   // file name, contents
    std::vector<std::pair<QString, QString>> system; // file name, contents
    // Compared as a sequence, so the order counts: otherPrograms expects Agent from the system
    // folder before Editor from the user's.
    Jobs jobs;
    bool launchesAtLogin;
};

class JobList : public testing::TestWithParam<ReadCase> {};

TEST_P(JobList, readsWhatTheSessionWouldStart)
{
    const ReadCase& c = GetParam();
    Tree tree;
    // A folder comes into being only through a file written to it, so the noFolder case really
    // runs with both missing.
    for (const auto& [name, text] : c.user)
        ASSERT_TRUE(writeFile(tree.user + QLatin1Char('/') + name, text));
    for (const auto& [name, text] : c.system)
        ASSERT_TRUE(writeFile(tree.system + QLatin1Char('/') + name, text));
    const XdgAutostartLoginItems items = tree.items();
    const auto list = items.copyAllJobDictionaries();
    ASSERT_TRUE(list.has_value()) << "a readable (or missing) folder gives a list";
    EXPECT_EQ(jobsOf(list), c.jobs);
    EXPECT_EQ(LaunchAtLogin::willLaunchAppAtLogin(items), c.launchesAtLogin);
}

// A file name present in both folders gives one job, and the user's file decides:
// userEnablesSystem is on although the system's entry is hidden. Disabled entries stay in the list
// as false, as does a file without the [Desktop Entry] group. Of the five files in otherPrograms
// two become jobs; notes.txt and the .bak file have the wrong ending, and ".desktop" has no name
// before it. caseOfTheName is listed as on, yet doesn't count as the launcher, because labels are
// compared with case.
INSTANTIATE_TEST_SUITE_P(
    LoginItems, JobList,
    testing::Values(
        ReadCase { "enabled", { { helperFile, enabledText } }, {}, { { helperId, true } }, true },
        ReadCase { "hidden", { { helperFile, hiddenText } }, {}, { { helperId, false } }, false },
        ReadCase { "switchedOff", { { helperFile, switchedOffText } }, {}, { { helperId, false } }, false },
        ReadCase { "missingKeys", { { helperFile, plainText } }, {}, { { helperId, true } }, true },
        ReadCase { "keysOfAnotherGroup", { { helperFile, keysElsewhereText } }, {}, { { helperId, true } }, true },
        ReadCase { "notADesktopEntry", { { helperFile, QStringLiteral("Hidden=false\n") } }, {}, { { helperId, false } }, false },
        ReadCase { "systemOnly", {}, { { helperFile, enabledText } }, { { helperId, true } }, true },
        ReadCase { "userHidesSystem", { { helperFile, hiddenText } }, { { helperFile, enabledText } }, { { helperId, false } }, false },
        ReadCase { "userEnablesSystem", { { helperFile, plainText } }, { { helperFile, hiddenText } }, { { helperId, true } }, true },
        ReadCase { "otherPrograms",
                   { { QStringLiteral("org.example.Editor.desktop"), enabledText },
                     { QStringLiteral("notes.txt"), enabledText },
                     { QStringLiteral(".desktop"), enabledText } },
                   { { QStringLiteral("org.example.Agent.desktop"), hiddenText },
                     { QStringLiteral("org.solvane.SVLoginLauncher.desktop.bak"), enabledText } },
                   { { QStringLiteral("org.example.Agent"), false }, { QStringLiteral("org.example.Editor"), true } },
                   false },
        ReadCase { "caseOfTheName", { { QStringLiteral("org.solvane.svloginlauncher.desktop"), enabledText } }, {},
                   { { QStringLiteral("org.solvane.svloginlauncher"), true } }, false },
        ReadCase { "noFolder", {}, {}, {}, false }),
    CaseName());

TEST(LoginItems, enableWritesAnEntryThatReadsBack)
{
    Tree tree;
    XdgAutostartLoginItems items = tree.items();
    ASSERT_TRUE(items.setLoginItemEnabled(helperId, true)) << "the folder is made when missing";
    EXPECT_EQ(Tree::files(tree.user), QStringList { helperFile }) << "no temporary file is left";
    const QString entry = readFile(tree.user + QLatin1Char('/') + helperFile);
    const QStringList lines = entry.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Keys belong to the group above them, so the header has to come first. value(0) gives an
    // empty string for an empty file, where indexing would be out of range.
    EXPECT_EQ(lines.value(0), QStringLiteral("[Desktop Entry]"));
    // Each line must be there in full, in any order. The Exec line expects the launcher's path in
    // plain quotes, which holds while the temporary path has no characters that need escaping.
    for (const QString& line :
         { QStringLiteral("Type=Application"), QStringLiteral("Name=Solvane login launcher"),
           QStringLiteral("Exec=\"") + tree.launcher + QLatin1Char('"'), QStringLiteral("NoDisplay=true"),
           QStringLiteral("X-GNOME-Autostart-enabled=true") }) {
        EXPECT_TRUE(lines.contains(line)) << qPrintable(line) << " missing in\n" << qPrintable(entry);
    }
    EXPECT_TRUE(LaunchAtLogin::willLaunchAppAtLogin(items));

    // The second call meets the file of the first and has to replace or keep it without leaving
    // another beside it.
    ASSERT_TRUE(items.setLoginItemEnabled(helperId, true)) << "enabling twice is no failure";
    EXPECT_EQ(Tree::files(tree.user), QStringList { helperFile });
}

TEST(LoginItems, disableRemovesOrHidesTheEntry)
{
    struct Case {
        const char* name;
        bool systemEntry;
    };
    // Each case gets a new tree, so a hidden entry left by one can't influence the other.
    for (const Case c : { Case { "no system entry", false }, Case { "system entry", true } }) {
        SCOPED_TRACE(c.name);
        Tree tree;
        if (c.systemEntry) {
            ASSERT_TRUE(writeFile(tree.system + QLatin1Char('/') + helperFile, enabledText));
        }
        XdgAutostartLoginItems items = tree.items();
        ASSERT_TRUE(items.setLoginItemEnabled(helperId, true));
        ASSERT_TRUE(LaunchAtLogin::willLaunchAppAtLogin(items));

        ASSERT_TRUE(items.setLoginItemEnabled(helperId, false));
        EXPECT_FALSE(LaunchAtLogin::willLaunchAppAtLogin(items));
        // With a system entry, deleting the user's file would bring the system's enabled one back
        // into force. Disabling therefore has to leave a user file that hides it; without a system
        // entry, deleting is enough.
        if (c.systemEntry) {
            EXPECT_EQ(Tree::files(tree.user), QStringList { helperFile });
            // The line breaks on both sides demand a whole line, so a longer key or value that
            // merely contains the text doesn't pass.
            EXPECT_TRUE(readFile(tree.user + QLatin1Char('/') + helperFile).contains(QStringLiteral("\nHidden=true\n")));
            EXPECT_EQ(readFile(tree.system + QLatin1Char('/') + helperFile), enabledText) << "the system's entry stays";
        } else {
            EXPECT_EQ(Tree::files(tree.user), QStringList());
        }
        // The second call finds no user file in the first case and one already hidden in the
        // other; both count as success.
        EXPECT_TRUE(items.setLoginItemEnabled(helperId, false)) << "disabling twice is no failure";

        // And back: the user's entry wins over the system's either way.
        ASSERT_TRUE(items.setLoginItemEnabled(helperId, true));
        EXPECT_TRUE(LaunchAtLogin::willLaunchAppAtLogin(items));
    }
}

TEST(LoginItems, enableFailsWithoutALauncherOrAFolder)
{
    struct Case {
        const char* name;
        // Gets the tree by reference because some cases damage it first. Each case then runs on a
        // tree of its own.
        std::function<XdgAutostartLoginItems(Tree&)> make;
    };
    const std::vector<Case> cases {
        { "no launcher in the bundle", [](Tree& t) { return t.items(t.root.filePath(QStringLiteral("bundle/missing"))); } },
        { "launcher not executable",
          [](Tree& t) {
              // Takes away every execute bit, so the launcher is refused even when the tests run
              // as root, who could run a file with any one of them set.
              QFile::setPermissions(t.launcher, QFile::ReadOwner | QFile::WriteOwner);
              return t.items();
          } },
        { "launcher is a folder", [](Tree& t) { return t.items(t.root.filePath(QStringLiteral("bundle"))); } },
        { "folder cannot be made",
          [](Tree& t) {
              // With a plain file where the parent folder should be, config/autostart can't be
              // made by any user, root included.
              writeFile(t.root.filePath(QStringLiteral("config")), QStringLiteral("a file, not a folder"));
              return t.items();
          } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        XdgAutostartLoginItems items = c.make(tree);
        EXPECT_FALSE(items.setLoginItemEnabled(helperId, true));
        // The folder may exist or not after a failure; what counts is that there is no file in it.
        EXPECT_EQ(Tree::files(tree.user), QStringList());
        EXPECT_FALSE(LaunchAtLogin::willLaunchAppAtLogin(items));
    }
    Tree tree;
    XdgAutostartLoginItems items = tree.items();
    // The launcher is in order here, so the refusal comes from the identifier, which isn't among
    // the helpers handed to the constructor.
    EXPECT_FALSE(items.setLoginItemEnabled(QStringLiteral("org.example.NotOurs"), true)) << "only the bundle's helpers";
    EXPECT_EQ(Tree::files(tree.user), QStringList());
}

// Runs `command` and gives its standard output, or why it did not run to a good end.
QString runCommand(QStringList command)
{
    QProcess process;
    // Works on the copy passed by value, so the caller's list stays whole. The command must hold
    // at least the program's name.
    const QString program = command.takeFirst();
    process.start(program, command);
    // A failure is returned as text in angle brackets, so a comparison shows the reason where the
    // answer should be. The tool exits with 0 even when it prints false, so a refusal is an
    // ordinary answer and doesn't end up here.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("<%1 failed: %2 %3>")
            .arg(program, process.errorString(), QString::fromLocal8Bit(process.readAllStandardError()));
    // Trimming drops the last line break, so "true\n" compares equal to "true"; spaces at the very
    // end go with it.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The tool with `arguments`, run as `prefix` says (another user, say).
QString runTool(const QStringList& prefix, const QStringList& arguments)
{
    // The prefix goes in front because it is a program that starts the rest of the command line.
    // An empty prefix would run the tool directly.
    return runCommand(prefix + QStringList { QStringLiteral(LOGIN_ITEMS_TOOL) } + arguments);
}

// Root may write where the modes say no; an ordinary user may not.
const QStringList asNobody { QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                             QStringLiteral("--clear-groups") };

bool giveToNobody(const QString& path, QFile::Permissions permissions)
{
    // The number has to be the id of both nobody and nogroup, the names setpriv is given.
    // Otherwise the tool would run as someone other than the folder's owner and meet different
    // permission bits.
    return ::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0 && QFile::setPermissions(path, permissions);
}

// Read and execute for everyone let the folder be listed and entered; with no write bit, nothing
// can be created, renamed or removed in it.
constexpr QFile::Permissions readOnlyFolder
    = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

TEST(LoginItems, readOnlyFolderFailsForAnOrdinaryUser)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to hand folders to the user nobody";
    Tree tree;
    ASSERT_TRUE(QDir().mkpath(tree.user));
    ASSERT_TRUE(QDir().mkpath(tree.system));
    // The parent stays writable for nobody, so the failures below come from the autostart folder
    // itself and not from the one above it.
    ASSERT_TRUE(giveToNobody(tree.root.filePath(QStringLiteral("config")), readOnlyFolder | QFile::WriteOwner));
    ASSERT_TRUE(giveToNobody(tree.user, readOnlyFolder));
    // In the order the tool expects after its command: user folder, system folders, launcher.
    const QStringList roots { tree.user, tree.system, tree.launcher };

    EXPECT_EQ(runTool(asNobody, QStringList { QStringLiteral("enable") } + roots), QStringLiteral("false"));
    EXPECT_EQ(Tree::files(tree.user), QStringList()) << "nothing half-written";

    // An entry made while the folder was writable cannot be removed, nor hidden.
    ASSERT_TRUE(writeFile(tree.user + QLatin1Char('/') + helperFile, enabledText));
    EXPECT_EQ(runTool(asNobody, QStringList { QStringLiteral("disable") } + roots), QStringLiteral("false"));
    ASSERT_TRUE(writeFile(tree.system + QLatin1Char('/') + helperFile, enabledText));
    // The same call now takes the other path: before, the entry had to be deleted; with a system
    // entry present, a hiding one has to be written. Both must fail and leave the old text
    // untouched.
    EXPECT_EQ(runTool(asNobody, QStringList { QStringLiteral("disable") } + roots), QStringLiteral("false"));
    EXPECT_EQ(Tree::files(tree.user), QStringList { helperFile });
    EXPECT_EQ(readFile(tree.user + QLatin1Char('/') + helperFile), enabledText);
    // One line, though both folders hold the entry, because the user's file stands in for the
    // system's of the same name.
    EXPECT_EQ(runTool(asNobody, { QStringLiteral("read"), tree.user, tree.system }), helperId + QStringLiteral(" true"));

    // A folder that cannot be listed is a list that cannot be had, unlike a missing one.
    ASSERT_TRUE(QFile::setPermissions(tree.user, QFile::ExeOwner | QFile::ExeOther));
    EXPECT_EQ(runTool(asNobody, { QStringLiteral("read"), tree.user, tree.system }), QStringLiteral("null"));
    // A missing user folder simply adds nothing, and the system's entry still counts.
    EXPECT_EQ(runTool(asNobody, { QStringLiteral("read"), tree.root.filePath(QStringLiteral("none")), tree.system }),
              helperId + QStringLiteral(" true"));
}

TEST(LoginItems, fullDiskFailsWithoutLeavingAFile)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root for a mount namespace of its own";
    Tree tree;
    const QString disk = tree.root.filePath(QStringLiteral("disk"));
    // Serves as the mount point, so it must exist before the script runs.
    ASSERT_TRUE(QDir().mkpath(disk));
    // Forces the disable step to write a hiding entry, which needs room. Without a system entry it
    // would merely delete the user's file, and that works on a full disk.
    ASSERT_TRUE(writeFile(tree.system + QLatin1Char('/') + helperFile, enabledText));
    // In a private mount namespace: a small tmpfs, an entry written while there is room, then
    // the disk filled up. Enabling anew, and hiding the entry that is there, must both fail.
    const QString script = QStringLiteral(R"sh(set -u
disk=$1 tool=$2 system=$3 launcher=$4
mount -t tmpfs -o size=64k tmpfs "$disk" || exit 1
echo "enable with room: $("$tool" enable "$disk/enabled" "$system" "$launcher")"
head -c 1048576 /dev/zero > "$disk/filler" 2>/dev/null
echo "enable when full: $("$tool" enable "$disk/fresh" "" "$launcher")"
echo "hide when full: $("$tool" disable "$disk/enabled" "$system" "$launcher")"
echo "still enabled: $("$tool" read "$disk/enabled" "")"
echo "fresh: $(ls -A "$disk/fresh" 2>&1 | tr '\n' ' ')"
echo "enabled: $(ls -A "$disk/enabled" | tr '\n' ' ')"
)sh");
    // The mount is private to the script's namespace: the host never sees it, and it goes away
    // when the script ends. The filler asks for 1 MiB on a 64 KiB disk, so head fails once the
    // room is gone, and the script carries on because set -u doesn't stop on a failed command. The
    // second "sh" becomes $0, which makes disk $1 and the tool $2.
    const QString output = runCommand({ QStringLiteral("unshare"), QStringLiteral("--mount"), QStringLiteral("--propagation"),
                                        QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"), script,
                                        QStringLiteral("sh"), disk, QStringLiteral(LOGIN_ITEMS_TOOL), tree.system,
                                        tree.launcher });
    // "fresh: " with nothing after it means the folder was made but holds no file; a missing
    // folder would show the error text of ls. That line keeps its closing space because trimming
    // touches just the ends of the whole output, where it removes the space tr leaves after the
    // last file name.
    const QStringList expected { QStringLiteral("enable with room: true"), QStringLiteral("enable when full: false"),
                                 QStringLiteral("hide when full: false"),
                                 QStringLiteral("still enabled: ") + helperId + QStringLiteral(" true"),
                                 QStringLiteral("fresh: "), QStringLiteral("enabled: ") + helperFile };
    EXPECT_EQ(output.toStdString(), expected.join(QLatin1Char('\n')).toStdString());
}

} // namespace
