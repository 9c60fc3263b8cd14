#include "DesktopServices.h"

#include "BuildInfo.h"
#include "DesktopUserNotices.h"
#include "FrontEndHotKeyRegistry.h"
#include "GnomeShellFrontEnd.h"
#include "ImageResources.h"
#include "LinuxDisplayServices.h"
#include "PortalHotKeyRegistry.h"
#include "QtApplicationServices.h"
#include "TrayStatusBar.h"
#include "X11HotKeyRegistry.h"
#include "XdgAutostartLoginItems.h"

#include <QCoreApplication>
#include <QDir>

namespace {
AboutInformation aboutSolvane()
{
    AboutInformation about;
    about.name = QCoreApplication::applicationName();
    about.version = QString::fromLatin1(SolvaneVersion);
    about.description = QCoreApplication::translate(
        "About", "Screen brightness beyond the backlight: one slider from dimmed to full.");
    about.copyright = QCoreApplication::translate("About", "Copyright © 2026 the Solvane developers");
    about.licence = QCoreApplication::translate(
        "About", "Free software under the GNU General Public License, version 3 or later.");
    about.icon = QIcon::fromTheme(QString::fromLatin1(MainAppBundleIdentifier),
                                  imageNamed(QString::fromLatin1(MainAppBundleIdentifier)));
    return about;
}

// The login launcher that this program's bundle carries, found from where this executable lies:
// Contents/MacOS/Solvane beside Contents/Library/LoginItems/SVLoginLauncher.app.
LoginHelper bundledLoginLauncher()
{
    LoginHelper helper;
    helper.identifier = QString::fromLatin1(HelperBundleIdentifier);
    helper.name = QCoreApplication::translate("LoginItem", "Solvane login launcher");
    helper.executable = QDir::cleanPath(
        QCoreApplication::applicationDirPath()
        + QStringLiteral("/../Library/LoginItems/SVLoginLauncher.app/Contents/MacOS/SVLoginLauncher"));
    return helper;
}
// On a Wayland session X11 grabs see keys only while an XWayland window has the keyboard; the
// desktop portal's shortcuts reach every window where the desktop offers them.
std::unique_ptr<HotKeyRegistry> sessionHotKeys(const QDBusConnection& bus)
{
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && PortalHotKeyRegistry::isOffered(bus)) {
        // Qt itself runs on XWayland: its key events carry X key codes, which the X keymap reads.
        auto keymap = std::make_shared<X11HotKeyRegistry>();
        return std::make_unique<PortalHotKeyRegistry>(bus, [keymap](std::uint32_t nativeScanCode, int qtKey) {
            return keymap->unshiftedKeysym(nativeScanCode, qtKey);
        });
    }
    return std::make_unique<X11HotKeyRegistry>();
}
} // namespace

PlatformServices makeDesktopServices()
{
    PlatformServices services;
    services.displays = makeLinuxDisplayServices();
    services.preferences = std::make_unique<PreferencesStore>(PreferencesStore::defaultFilePath());
    services.statusBar = std::make_unique<TrayStatusBar>();
    services.screens = std::make_unique<QtScreenList>();
    services.clock = std::make_unique<SteadyClock>();
    services.application = std::make_unique<QtApplicationServices>(aboutSolvane());
    services.sessionBus = QDBusConnection::sessionBus();
    // GNOME's Shell holds the hot keys while the program's extension runs.
    services.frontEnd = std::make_unique<GnomeShellFrontEnd>(services.sessionBus, QString::fromLatin1(GnomeShellExtensionUuid));
    services.hotKeys = std::make_unique<FrontEndHotKeyRegistry>(sessionHotKeys(services.sessionBus), *services.frontEnd);
    services.loginItems = std::make_unique<XdgAutostartLoginItems>(
        XdgAutostartLoginItems::defaultUserDirectory(), XdgAutostartLoginItems::defaultSystemDirectories(),
        std::vector<LoginHelper> { bundledLoginLauncher() });
    services.notices = std::make_unique<DesktopUserNotices>(services.sessionBus);
    return services;
}
