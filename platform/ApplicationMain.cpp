#include "ApplicationMain.h"

#include <QApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
bool x11DisplayReachable()
{
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen);
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection)
        xcb_disconnect(connection);
    return ok;
}
} // namespace

int applicationMain(int argc, char** argv, const InterfaceLoader& load)
{
    // The overlay and the global hot keys need X11; on a Wayland session this runs on XWayland.
    if (!x11DisplayReachable()) {
        std::fprintf(stderr, "Solvane: no X11 display to run on (is DISPLAY set to a running X server?)\n");
        return 1;
    }

    std::vector<char*> qtArgs(argv, argv + argc);
    static char platformOption[] = "-platform";
    static char platformName[] = "xcb";
    qtArgs.push_back(platformOption);
    qtArgs.push_back(platformName);
    qtArgs.push_back(nullptr);
    static int qtArgc = 0;
    qtArgc = argc + 2;

    auto* app = new QApplication(qtArgc, qtArgs.data());
    QApplication::setApplicationName(QStringLiteral("Solvane"));
    QGuiApplication::setDesktopFileName(QStringLiteral(SOLVANE_MAIN_APP_BUNDLE_IDENTIFIER));
    QApplication::setQuitOnLastWindowClosed(false);

    std::unique_ptr<InterfaceDefinition> definition = load();
    definition->initializeClasses();
    definition->instantiate();
    definition->awakeFromNib();

    const int result = QApplication::exec();

    // WORKAROUND: the brightness watcher runs for the life of the process and may be blocked
    // in a hand-over to the main thread right now. Destroying the application or the controller
    // under it would wake it on freed objects, so the process ends here with everything in place.
    // Preferences are already on disk: they are written out at every change.
    (void)definition.release();
    (void)app;
    std::fflush(nullptr);
    std::quick_exit(result);
}

void hideApplication()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        const QVariant canHide = widget->property("canHide");
        if (canHide.isValid() && !canHide.toBool())
            continue;
        // Windows outside the window manager's care are no application windows to hide: the
        // tray icon's embedded window among them, which the tray would shrink to nothing.
        if (widget->windowFlags().testFlag(Qt::X11BypassWindowManagerHint))
            continue;
        if (widget->isVisible())
            widget->hide();
    }
}

void terminateApplication()
{
    QCoreApplication::quit();
}
