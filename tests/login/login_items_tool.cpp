// Drives XdgAutostartLoginItems from the command line, so tests can run it as another user or
// inside a mount namespace of its own:
//   login_items_tool enable|disable USER_DIR SYSTEM_DIRS HELPER_EXECUTABLE   prints true or false
//   login_items_tool read USER_DIR SYSTEM_DIRS                               prints the jobs or null
// SYSTEM_DIRS is a colon-separated list (may be empty). The helper is org.solvane.SVLoginLauncher.
#include "BuildInfo.h"
#include "XdgAutostartLoginItems.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    const QCoreApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: login_items_tool enable|disable|read USER_DIR SYSTEM_DIRS [HELPER]\n");
        return 2;
    }
    const QString& command = args[1];
    std::vector<LoginHelper> helpers;
    if (args.size() > 4)
        helpers.push_back({ QString::fromLatin1(HelperBundleIdentifier), QStringLiteral("Launcher"), args[4] });
    XdgAutostartLoginItems items(args[2], args[3].split(QLatin1Char(':'), Qt::SkipEmptyParts), helpers);
    if (command == QLatin1String("read")) {
        const auto jobs = items.copyAllJobDictionaries();
        if (!jobs) {
            std::printf("null\n");
            return 0;
        }
        for (const JobDictionary& job : *jobs)
            std::printf("%s %s\n", qPrintable(job.value(QStringLiteral("Label")).toString()),
                        job.value(QStringLiteral("OnDemand")).toBool() ? "true" : "false");
        return 0;
    }
    const bool done = items.setLoginItemEnabled(QString::fromLatin1(HelperBundleIdentifier),
                                                command == QLatin1String("enable"));
    std::printf("%s\n", done ? "true" : "false");
    return 0;
}
