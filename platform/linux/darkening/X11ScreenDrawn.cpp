#include "X11ScreenDrawn.h"

#include <QCoreApplication>

#include <cstdlib>

std::unique_ptr<X11ScreenDrawn> X11ScreenDrawn::create(xcb_connection_t* connection, xcb_window_t root)
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_damage_id);
    if (!QCoreApplication::instance() || !extension || !extension->present)
        return nullptr;
    // The server speaks Damage to a client only once it has said which version it knows.
    xcb_damage_query_version_reply_t* version = xcb_damage_query_version_reply(
        connection, xcb_damage_query_version(connection, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION), nullptr);
    if (!version)
        return nullptr;
    std::free(version);
    const xcb_damage_damage_t damage = xcb_generate_id(connection);
    // Non-empty: one event when the damage goes from nothing to something, none after it until
    // await() repairs it.
    xcb_damage_create(connection, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    xcb_flush(connection);
    std::unique_ptr<X11ScreenDrawn> drawn(
        new X11ScreenDrawn(connection, damage, static_cast<uint8_t>(extension->first_event + XCB_DAMAGE_NOTIFY)));
    QCoreApplication::instance()->installNativeEventFilter(drawn.get());
    return drawn;
}

X11ScreenDrawn::X11ScreenDrawn(xcb_connection_t* connection, xcb_damage_damage_t damage, uint8_t notifyEvent)
    : m_connection(connection)
    , m_damage(damage)
    , m_notifyEvent(notifyEvent)
{
}

X11ScreenDrawn::~X11ScreenDrawn()
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    xcb_damage_destroy(m_connection, m_damage);
    xcb_flush(m_connection);
}

void X11ScreenDrawn::await()
{
    // Everything drawn so far is repaired: the next event is for drawing after this request.
    xcb_damage_subtract(m_connection, m_damage, XCB_NONE, XCB_NONE);
    m_drawn = false;
}

bool X11ScreenDrawn::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != m_notifyEvent
        || reinterpret_cast<const xcb_damage_notify_event_t*>(event)->damage != m_damage)
        return false;
    m_drawn = true;
    return true;
}
