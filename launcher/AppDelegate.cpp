#include "AppDelegate.h"

#include "ApplicationLauncher.h"
#include "BuildInfo.h"
#include "RunningApplications.h"

#include <QStringList>

#include <cstdio>

namespace {
const QString executableDirectory = QStringLiteral("MacOS");
const QString executableName = QStringLiteral("Solvane");
const QString launchArgument = QStringLiteral("launchAtLogin");
// The launcher's bundle lies at Contents/Library/LoginItems/SVLoginLauncher.app in the main
// bundle; only this depth counts, not the names.
constexpr qsizetype componentsBelowContents = 3;
} // namespace

AppDelegate::AppDelegate(RunningApplications& running, ApplicationLauncher& launcher, QString bundlePath,
                         std::function<void()> terminate)
    : m_running(running)
    , m_launcher(launcher)
    , m_bundlePath(std::move(bundlePath))
    , m_terminate(std::move(terminate))
{
}

void AppDelegate::applicationDidFinishLaunching()
{
    bool running = false;
    const QString mainApp = QString::fromLatin1(MainAppBundleIdentifier);
    for (const RunningApplication& application : m_running.runningApplications()) {
        if (application.bundleIdentifier == mainApp)
            running = true;
    }
    if (running) {
        m_terminate();
        return;
    }

    // The components are the folders below the root: a bundle too near the root to lie inside
    // a main bundle has no main program to start.
    QStringList components = m_bundlePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (m_bundlePath.startsWith(QLatin1Char('/')) && components.size() >= componentsBelowContents) {
        components.resize(components.size() - componentsBelowContents);
        components << executableDirectory << executableName;
        const QString executable = QLatin1Char('/') + components.join(QLatin1Char('/'));
        // The session shows nobody the launcher's end; its log keeps this line.
        if (!m_launcher.launchApplication(executable, { launchArgument }))
            std::fprintf(stderr, "SVLoginLauncher: could not start Solvane at %s\n", qPrintable(executable));
    } else {
        std::fprintf(stderr, "SVLoginLauncher: %s lies in no Solvane bundle, so there is no Solvane to start\n",
                     qPrintable(m_bundlePath));
    }
    m_terminate();
}
