// The login launcher's decision over fake running programs and a fake launcher: start the main
// program from the bundle path, unless it runs, and quit on every path.
#include "AppDelegate.h"
#include "BuildInfo.h"
#include "FakeApplicationLauncher.h"
#include "FakeRunningApplications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The delegate is expected to look for exactly this identifier. The near-miss cases below are
// built from it, so they follow if the constant changes.
const QString mainApp = QString::fromLatin1(MainAppBundleIdentifier);

// One pass of the delegate over its own fakes. Launches and events pile up in it, so each case
// makes a fresh one.
struct LauncherRun {
    FakeRunningApplications running;
    FakeApplicationLauncher launcher;
    std::vector<std::string> events;

    void finishLaunching(const QString& bundlePath)
    {
        // The launch observer and the quit callback append to the same vector, which is what lets
        // a test check their order and not just that both happened.
        launcher.observer = [this] { events.emplace_back("launch"); };
        AppDelegate delegate(running, launcher, bundlePath, [this] { events.emplace_back("terminate"); });
        delegate.applicationDidFinishLaunching();
    }
};

TEST(LoginLauncher, startsTheMainProgramFromItsBundle)
{
    struct Case {
        const char* bundlePath;
        const char* executable; // nothing when no launch is expected
    };
    // The expected path drops the last three components and appends /MacOS/Solvane. From
    // /x/Other.app/Contents/L/I/H.app that leaves /x/Other.app/Contents, and from /a/b/c nothing,
    // hence /MacOS/Solvane. A trailing slash adds no component. A relative path is refused even
    // with three components.
    const std::vector<Case> cases {
        { "/Applications/Solvane.app/Contents/Library/LoginItems/SVLoginLauncher.app",
          "/Applications/Solvane.app/Contents/MacOS/Solvane" },
        { "/opt/a b/Solvane.app/Contents/Library/LoginItems/SVLoginLauncher.app/", "/opt/a b/Solvane.app/Contents/MacOS/Solvane" },
        // Only the depth counts, not the names of the folders.
        { "/x/Other.app/Contents/L/I/H.app", "/x/Other.app/Contents/MacOS/Solvane" },
        { "/a/b/c", "/MacOS/Solvane" },
        // Too near the root to lie inside a main bundle: nothing to start.
        { "/a/b", nullptr },
        { "/", nullptr },
        { "relative/to/somewhere", nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundlePath);
        LauncherRun run;
        // An entry without an identifier and an unrelated one must not be taken for the main
        // program, or the launch would be skipped.
        run.running.applications = { { QString() }, { QStringLiteral("org.freedesktop.DBus") } };
        run.finishLaunching(QString::fromUtf8(c.bundlePath));
        if (c.executable) {
            // This has to be an ASSERT: the next lines read launches[0], which does not exist if
            // nothing was started.
            ASSERT_EQ(run.launcher.launches.size(), 1u);
            EXPECT_EQ(run.launcher.launches[0].executable, QString::fromUtf8(c.executable));
            EXPECT_EQ(run.launcher.launches[0].arguments, QStringList { QStringLiteral("launchAtLogin") });
            EXPECT_EQ(run.events, (std::vector<std::string> { "launch", "terminate" }));
        } else {
            EXPECT_TRUE(run.launcher.launches.empty());
            EXPECT_EQ(run.events, std::vector<std::string> { "terminate" });
        }
    }
}

TEST(LoginLauncher, aRunningMainProgramIsNotStartedAgain)
{
    struct Case {
        const char* name;
        std::vector<RunningApplication> applications;
        bool launches;
    };
    // The match is on the whole identifier and is case-sensitive, and a hit counts at any position
    // in the list.
    const std::vector<Case> cases {
        { "nothing runs", {}, true },
        { "others run", { { QStringLiteral("org.example.Editor") }, { QString() }, { QStringLiteral("org.solvane.SVLoginLauncher") } }, true },
        { "a near name", { { mainApp + QStringLiteral("2") }, { mainApp.toUpper() }, { QStringLiteral(":1.7") } }, true },
        { "main program runs", { { mainApp } }, false },
        { "main program last", { { QString() }, { QStringLiteral("org.example.Editor") }, { mainApp } }, false },
        { "two copies run", { { mainApp }, { QString() }, { mainApp } }, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LauncherRun run;
        run.running.applications = c.applications;
        run.finishLaunching(QStringLiteral("/opt/Solvane.app/Contents/Library/LoginItems/SVLoginLauncher.app"));
        EXPECT_EQ(run.running.lists, 1) << "the list is asked for once";
        EXPECT_EQ(run.launcher.launches.size(), c.launches ? 1u : 0u);
        EXPECT_EQ(run.events.back(), "terminate");
        // Together with the check on the last event, the count shows that quitting happens once:
        // launch and terminate, or terminate alone.
        EXPECT_EQ(run.events.size(), c.launches ? 2u : 1u);
    }
}

TEST(LoginLauncher, quitsAlsoWhenTheLaunchFails)
{
    LauncherRun run;
    // The fake now reports failure for the launch. The attempt is still recorded, so the expected
    // events equal those of a successful run.
    run.launcher.result = false;
    run.finishLaunching(QStringLiteral("/opt/Solvane.app/Contents/Library/LoginItems/SVLoginLauncher.app"));
    EXPECT_EQ(run.events, (std::vector<std::string> { "launch", "terminate" }));
}

} // namespace
