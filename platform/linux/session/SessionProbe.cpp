/*
 * Finds out whether the X server is XWayland, whether the compositor offers the layer shell, and
 * whether the desktop portal offers global shortcuts. The first two are settled by blocking calls
 * during construction. The third is asked asynchronously over the bus, again whenever the portal
 * gets a new owner, and changes are announced by a signal. Questions are numbered so that just the
 * latest one's reply counts, and a timer reports a portal that stays quiet.
 */
#include "SessionProbe.h"

#include "WaylandLayerShell.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>

#include <wayland-client.h>
#include <xcb/randr.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;
// xcb hands out replies allocated with malloc, which the caller must free; a null reply is fine
// here too.
template <typename Reply> ReplyPtr<Reply> owned(Reply* reply)
{
    return ReplyPtr<Reply>(reply, &std::free);
}

bool hasXWaylandOutputs(xcb_connection_t* connection)
{
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    if (screens.rem == 0)
        return false;
    // The "current" request returns what the server already knows, without making it probe the
    // hardware for changes.
    const auto resources = owned(xcb_randr_get_screen_resources_current_reply(
        connection, xcb_randr_get_screen_resources_current(connection, screens.data->root), nullptr));
    if (!resources)
        return false;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    constexpr std::string_view prefix = "XWAYLAND";
    for (int i = 0; i < count; ++i) {
        const auto info = owned(xcb_randr_get_output_info_reply(
            connection, xcb_randr_get_output_info(connection, outputs[i], resources->config_timestamp), nullptr));
        if (!info)
            continue;
        // The name in the reply has no terminating zero, so its length must come from the reply.
        // The view points into info and is valid only as long as info is.
        const std::string_view name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
            static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
        // XWAYLAND0 matches, DP-1 does not. A name shorter than the prefix simply compares
        // unequal.
        if (name.substr(0, prefix.size()) == prefix)
            return true;
    }
    return false;
}

struct Globals {
    bool layerShell = false;
};

} // namespace

SessionProbe::SessionProbe(xcb_connection_t* x, QDBusConnection bus, Timing timing)
    : SessionProbe(lookAtDisplay(x, timing.compositorBound), std::move(bus), timing)
{
}

SessionProbe::Display SessionProbe::lookAtDisplay(xcb_connection_t* x, std::chrono::milliseconds compositorBound)
{
    Display display;
    display.xwayland = isXWayland(x);
    // The order matters: on a plain X server the second call is skipped, so no Wayland connection
    // is tried and its bound is not spent.
    display.layerShell = display.xwayland && compositorOffersLayerShell(compositorBound);
    return display;
}

SessionProbe::SessionProbe(Display display, QDBusConnection bus, Timing timing)
    : m_xwayland(display.xwayland)
    , m_layerShell(display.layerShell)
    , m_bus(std::move(bus))
{
    if (!m_xwayland)
        return;

    m_portalBound.setSingleShot(true);
    m_portalBound.setInterval(timing.portalBound);
    connect(&m_portalBound, &QTimer::timeout, this, [this] {
        // A portal already known to offer shortcuts is not in the asking state, so its silence to
        // a repeated question does not withdraw the offer.
        if (m_globalShortcuts == Offer::Asking)
            answered(Offer::NoAnswer);
    });
    if (!m_bus.isConnected())
        return;
    // Watching starts before the first question, so a portal that appears in between is not
    // missed.
    m_portalWatcher = new QDBusServiceWatcher(portalService, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_portalWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString&, const QString&, const QString& newOwner) {
            // An empty new owner means that the portal left the bus. The last known state then
            // stands until a new owner is asked.
            if (!newOwner.isEmpty())
                askPortal();
        });
    askPortal();
}

bool SessionProbe::isXWayland(xcb_connection_t* connection)
{
    if (!connection || xcb_connection_has_error(connection))
        return false;
    // The extension settles it when present; a server without it can still be recognised by its
    // output names.
    const auto extension = owned(xcb_query_extension_reply(
        connection, xcb_query_extension(connection, std::strlen("XWAYLAND"), "XWAYLAND"), nullptr));
    if (extension && extension->present)
        return true;
    return hasXWaylandOutputs(connection);
}

bool SessionProbe::compositorOffersLayerShell(std::chrono::milliseconds bound)
{
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return false;
    Globals globals;
    // Static because libwayland keeps the pointer, not a copy. The globals are a local the
    // callback writes through, which works because the registry is destroyed before this function
    // returns. Removals are ignored, as this is a single look, but their handler must exist.
    static const wl_registry_listener registryListener = {
        [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
            if (std::string_view(interface) == "zwlr_layer_shell_v1")
                static_cast<Globals*>(data)->layerShell = true;
        },
        [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &globals);
    // The registry's announcements are handled during this round trip. If it does not complete in
    // time the answer is no, even if the interface was already seen.
    const bool answered = WaylandLayerShell::roundTripWithin(display, bound);
    const bool offered = answered && globals.layerShell;
    // The registry belongs to the display's connection, so it has to go first.
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return offered;
}

void SessionProbe::askPortal()
{
    // If the portal restarts while question 1 is out, question 2 is sent; the late reply to 1 then
    // finds 1 != 2 and is dropped, so the old portal cannot speak for the new one.
    const int question = ++m_question;
    // A portal that offered them goes on offering them until it says otherwise.
    if (m_globalShortcuts != Offer::Offered && m_globalShortcuts != Offer::Asking) {
        m_globalShortcuts = Offer::Asking;
        emit globalShortcutsChanged();
    }
    // Starting a running timer restarts it, so a newer question gets the full bound.
    m_portalBound.start();
    QDBusMessage get = QDBusMessage::createMethodCall(
        portalService, portalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    // Reading the property is the test: success means that the interface exists, and the version
    // itself is not looked at.
    get << shortcutsInterface << QStringLiteral("version");
    // The bus's own timeout: an answer that comes after our bound is still taken.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, question](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        if (question != m_question)
            return;
        if (!call->isError()) {
            answered(Offer::Offered);
            return;
        }
        // A bus that gave up waiting is no answer from the portal; any other error is its no.
        const QDBusError::ErrorType error = call->error().type();
        answered(error == QDBusError::NoReply || error == QDBusError::Timeout || error == QDBusError::TimedOut
                ? Offer::NoAnswer
                : Offer::NotOffered);
    });
}

void SessionProbe::answered(Offer offer)
{
    // Stopped even when the state stays the same, since the question is settled. A reply after the
    // bound can still turn NoAnswer into Offered, which sends a second signal; an unchanged state
    // sends none.
    m_portalBound.stop();
    if (offer == m_globalShortcuts)
        return;
    m_globalShortcuts = offer;
    emit globalShortcutsChanged();
}
