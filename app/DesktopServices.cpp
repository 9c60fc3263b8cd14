#include "DesktopServices.h"

#include "BuildInfo.h"
#include "CompositorWait.h"
#include "DesktopOnScreenDisplay.h"
#include "DesktopUserNotices.h"
#include "FrontEndHotKeyRegistry.h"
#include "FrontEndOnScreenDisplay.h"
#include "GnomeShellFrontEnd.h"
#include "ImageResources.h"
#include "LinuxDisplayServices.h"
#include "PortalHotKeyRegistry.h"
#include "QtApplicationServices.h"
#include "SessionDarkening.h"
#include "SessionHotKeyRegistry.h"
#include "SessionProbe.h"
#include "TrayStatusBar.h"
#include "X11HotKeyRegistry.h"
#include "X11Support.h"
#include "XdgAutostartLoginItems.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdlib>
#include <utility>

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
    about.licenceUrl = QStringLiteral("https://www.gnu.org/licenses/gpl-3.0.html");
    about.homepage = QString::fromLatin1(SolvaneHomepage);
    about.icon = [] {
        return QIcon::fromTheme(QString::fromLatin1(MainAppBundleIdentifier),
                                imageNamed(QString::fromLatin1(MainAppBundleIdentifier)));
    };
    return about;
}

#include <cstdlib>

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

// Who holds the hot keys, from what the session offers: the one place that decides it. On X11
// the X11 grabs, which see every window. On a Wayland session X11 grabs see keys only while an
// XWayland window has the keyboard, so the desktop portal's shortcuts, which reach every window,
// hold them where the desktop offers them; until the portal has answered (at most the probe's
// bound) the hot keys wait, then the X11 grabs hold them, and a portal that offers them later
// takes them over. A portal that says it offers them and then cannot hold any (KDE's backend
// outside Plasma) gives them back to the X11 grabs, and is tried again only once it has left the
// bus and come back. Called at the start and at every change of the portal's answer.
struct HotKeyHolders {
    SessionHotKeyRegistry* hotKeys;
    SessionProbe* session;
    QDBusConnection bus;
    std::shared_ptr<X11HotKeyRegistry> x11;
    // The portal of now gave up on the hot keys.
    bool portalGaveUp = false;
};

void selectHotKeys(HotKeyHolders& holders)
{
    SessionHotKeyRegistry& hotKeys = *holders.hotKeys;
    if (!holders.session->xwayland()) {
        hotKeys.useX11();
        return;
    }
    switch (holders.session->globalShortcuts()) {
    case SessionProbe::Offer::Offered:
        if (holders.portalGaveUp) {
            hotKeys.useX11();
            return;
        }
        if (!hotKeys.usesDesktop())
            // Qt itself runs on XWayland: its key events carry X key codes, which the X keymap reads.
            hotKeys.usePortal(std::make_unique<PortalHotKeyRegistry>(
                holders.bus, [x11 = holders.x11](std::uint32_t nativeScanCode, int qtKey) {
                    return x11->unshiftedKeysym(nativeScanCode, qtKey);
                }));
        return;
    case SessionProbe::Offer::Asking:
        // Asked again (the portal restarted): whoever holds them keeps them until it answers, and
        // a new portal is tried.
        holders.portalGaveUp = false;
        return;
    case SessionProbe::Offer::NotOffered:
    case SessionProbe::Offer::NoAnswer:
        // A portal that stops offering them (or falls silent) after taking them keeps them: its
        // registry follows the portal's coming and going.
        if (!hotKeys.usesDesktop())
            hotKeys.useX11();
        return;
    }
}

// The hot keys of the session, which from now on own `session` and follow its portal's answers.
std::unique_ptr<HotKeyRegistry> sessionHotKeys(SessionProbe* session, const QDBusConnection& bus, UserNotices& notices)
{
    auto x11 = std::make_shared<X11HotKeyRegistry>(nullptr, session->xwayland());
    auto hotKeys = std::make_unique<SessionHotKeyRegistry>(x11);
    session->setParent(hotKeys.get());
    auto holders = std::make_shared<HotKeyHolders>(HotKeyHolders { hotKeys.get(), session, bus, x11 });
    selectHotKeys(*holders);
    QObject::connect(session, &SessionProbe::globalShortcutsChanged, hotKeys.get(), [holders] { selectHotKeys(*holders); });
    QObject::connect(hotKeys.get(), &SessionHotKeyRegistry::desktopGaveUp, hotKeys.get(),
                     [holders, &notices, said = false](const QString& reason) mutable {
                         holders->portalGaveUp = true;
                         if (std::exchange(said, true))
                             return;
                         notices.notify(QCoreApplication::translate("HotKeys", "Solvane's shortcuts go through X11"),
                                        QCoreApplication::translate("HotKeys",
                                            "The desktop offers global shortcuts, but %1. The shortcuts now work "
                                            "while a window of an X11 program has the keyboard.")
                                            .arg(reason));
                     });
    return hotKeys;
}
} // namespace

PlatformServices makeDesktopServices()
{
    PlatformServices services;
    services.displays = makeLinuxDisplayServices();
    services.preferences = std::make_unique<PreferencesStore>(PreferencesStore::defaultFilePath());
    services.statusBar = std::make_unique<TrayStatusBar>();
    services.screens = std::make_unique<QtScreenList>([](const std::vector<std::uint8_t>& edid) {
        return QString::fromStdString(X11Support::outputShowingEdid(X11Support::applicationConnection(), edid));
    });
    services.clock = std::make_unique<SteadyClock>();
    services.application = std::make_unique<QtApplicationServices>(aboutSolvane());
    services.sessionBus = QDBusConnection::sessionBus();
    // The session looked at once: every backend that depends on it takes these answers.
    auto* session = new SessionProbe(X11Support::applicationConnection(), services.sessionBus);
    // A broken X connection on a Wayland session is the compositor going away, which may come back.
    CompositorWait::setWaylandSession(session->xwayland());
    // GNOME's Shell holds the hot keys while the program's extension runs.
    services.frontEnd = std::make_unique<GnomeShellFrontEnd>(services.sessionBus, QString::fromLatin1(GnomeShellExtensionUuid));
    services.notices = std::make_unique<DesktopUserNotices>(services.sessionBus);
    services.hotKeys = std::make_unique<FrontEndHotKeyRegistry>(
        sessionHotKeys(session, services.sessionBus, *services.notices), *services.frontEnd);
    services.loginItems = std::make_unique<XdgAutostartLoginItems>(
        XdgAutostartLoginItems::defaultUserDirectory(), XdgAutostartLoginItems::defaultSystemDirectories(),
        std::vector<LoginHelper> { bundledLoginLauncher() });
    // The compositor the probe found offering the layer shell is WAYLAND_DISPLAY's.
    services.darkening = makeSessionDarkening(
        X11Support::applicationConnection(), session->layerShell() ? std::getenv("WAYLAND_DISPLAY") : nullptr);
    // The Shell's own level display while the extension runs.
    services.onScreenDisplay = std::make_unique<FrontEndOnScreenDisplay>(
        DesktopOnScreenDisplay::make(services.sessionBus, imageNamed(QStringLiteral("menuImgTemplate"))), *services.frontEnd);
    return services;
}
