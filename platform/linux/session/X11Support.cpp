/*
 * Wraps XCB requests so that callers get plain values: a null connection, a missing reply and an X
 * error all come back as the absent value. Replies are heap blocks owned by the caller, so each
 * function frees what it received, by hand or through a unique_ptr, after copying out what it
 * returns. Which screen counts as the default follows from DISPLAY, and the compositor and EDID
 * lookups build on that choice. Where several answers are needed, the requests go out together
 * before the first reply is read. The one state kept between calls is the cached compositor
 * selection atom.
 */
#include "X11Support.h"

#include <QGuiApplication>

#include <xcb/randr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace X11Support {

xcb_connection_t* applicationConnection()
{
    // qGuiApp is null before the application object exists, and nativeInterface gives null when
    // the platform is not xcb, so both cases end in a null connection.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

int defaultScreenNumber()
{
    int display = 0;
    int screen = 0;
    char* host = nullptr;
    // A null name makes XCB read DISPLAY itself. The display number and host are parsed only
    // because the call demands somewhere to put them; the host string is allocated and has to be
    // freed.
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0)
        screen = 0;
    std::free(host);
    return screen;
}

const xcb_screen_t* defaultScreen(xcb_connection_t* connection)
{
    if (!connection)
        return nullptr;
    const int wanted = defaultScreenNumber();
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Screens carry no number of their own, so they are counted in setup order: with DISPLAY
    // ":0.1", wanted is 1 and the second root is returned. A number beyond the last screen gives
    // null. The result points into the connection's setup data, so it must not be freed or outlive
    // the connection.
    for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
        if (i == wanted)
            return it.data;
    }
    return nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    if (!connection)
        return XCB_ATOM_NONE;
    const auto length = static_cast<uint16_t>(std::strlen(name));
    xcb_intern_atom_reply_t* reply
        = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, length, name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
    std::free(reply);
    return atom;
}

std::vector<xcb_atom_t> internAtoms(xcb_connection_t* connection, std::span<const char* const> names)
{
    // Every slot starts as XCB_ATOM_NONE, so a request that fails leaves its own slot absent and
    // the others stay aligned with their names.
    std::vector<xcb_atom_t> atoms(names.size(), XCB_ATOM_NONE);
    if (!connection)
        return atoms;
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(names.size());
    for (const char* name : names)
        cookies.push_back(xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name));
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookies[i], nullptr);
        if (reply)
            atoms[i] = reply->atom;
        std::free(reply);
    }
    return atoms;
}

std::string atomName(xcb_connection_t* connection, xcb_atom_t atom)
{
    if (!connection)
        return {};
    xcb_get_atom_name_reply_t* reply
        = xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr);
    if (!reply)
        return {};
    // The name in the reply is not null-terminated, so its length must be passed along.
    std::string name(xcb_get_atom_name_name(reply), static_cast<size_t>(xcb_get_atom_name_name_length(reply)));
    std::free(reply);
    return name;
}

std::string displayKey()
{
    int display = 0;
    int screen = 0;
    char* host = nullptr;
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0)
        return "0.0";
    // A DISPLAY of "far:1.0" gives "far_1.0", while ":0.1" has an empty host and gives "0.1".
    std::string key = host && *host ? std::string(host) + '_' : std::string();
    std::free(host);
    // A slash in the host part would otherwise make the key read as a path with directories.
    std::replace(key.begin(), key.end(), '/', '_');
    return key + std::to_string(display) + '.' + std::to_string(screen);
}

xcb_atom_t compositorSelectionAtom(xcb_connection_t* connection)
{
    // This test has to come before the static below: a first call with a null connection would
    // otherwise fix the cached atom at XCB_ATOM_NONE for the life of the process.
    if (!connection)
        return XCB_ATOM_NONE;
    // Atoms live as long as the server and are the same on every connection to it; a process
    // keeps one display, so it is looked up once.
    static const xcb_atom_t selection
        = internAtom(connection, ("_NET_WM_CM_S" + std::to_string(defaultScreenNumber())).c_str());
    return selection;
}

xcb_window_t compositorSelectionOwner(xcb_connection_t* connection)
{
    if (!connection)
        return XCB_NONE;
    const xcb_atom_t selection = compositorSelectionAtom(connection);
    if (selection == XCB_ATOM_NONE)
        return XCB_NONE;
    xcb_get_selection_owner_reply_t* reply
        = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const xcb_window_t owner = reply ? reply->owner : xcb_window_t { XCB_NONE };
    std::free(reply);
    return owner;
}

bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie)
{
    if (!connection)
        return false;
    // The cookie must come from a _checked request on this same connection; for an unchecked one
    // the error goes to the event queue instead.
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    const bool ok = error == nullptr;
    std::free(error);
    return ok;
}

std::vector<uint32_t> property32(xcb_connection_t* connection, xcb_window_t window, const char* property)
{
    if (!connection)
        return {};
    // The length of 1024 counts 32-bit units, so at most the first 1024 values are returned.
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection,
        xcb_get_property(connection, 0, window, internAtom(connection, property), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
        nullptr);
    std::vector<uint32_t> values;
    if (reply && reply->format == 32) {
        const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply));
        // The value length is in bytes: three values arrive as 12 bytes, and 12 / 4 gives the
        // count back.
        values.assign(data, data + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return values;
}

std::optional<xcb_visualid_t> argbVisual(const xcb_screen_t* screen)
{
    if (!screen)
        return std::nullopt;
    for (xcb_depth_iterator_t depth = xcb_screen_allowed_depths_iterator(screen); depth.rem > 0;
         xcb_depth_next(&depth)) {
        if (depth.data->depth != 32)
            continue;
        for (xcb_visualtype_iterator_t visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
             xcb_visualtype_next(&visual)) {
            // A depth can also list visuals of other classes, such as DirectColor, whose pixels go
            // through a colormap; the first TrueColor one is taken.
            if (visual.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR)
                return visual.data->visual_id;
        }
    }
    return std::nullopt;
}

std::string outputShowingEdid(xcb_connection_t* connection, const std::vector<uint8_t>& edid)
{
    constexpr std::size_t block = 128;
    const xcb_screen_t* screen = defaultScreen(connection);
    if (!screen || edid.size() < block)
        return {};
    // The 1 asks for the atom only if it already exists. If nobody has interned "EDID", no output
    // can carry the property, and the search ends here.
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, 4, "EDID"), nullptr), &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return {};
    const std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, decltype(&std::free)> resources(
        xcb_randr_get_screen_resources_current_reply(
            connection, xcb_randr_get_screen_resources_current(connection, screen->root), nullptr),
        &std::free);
    if (!resources)
        return {};
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    // All questions first, then the answers: one round trip's wait for every output.
    std::vector<xcb_randr_get_output_property_cookie_t> properties;
    properties.reserve(static_cast<std::size_t>(std::max(count, 0)));
    // The requested length is in 32-bit units: 128 / 4 = 32 units, exactly the first EDID block.
    for (int i = 0; i < count; ++i)
        properties.push_back(xcb_randr_get_output_property(
            connection, outputs[i], atom->atom, XCB_ATOM_INTEGER, 0, block / 4, 0, 0));
    std::optional<xcb_randr_output_t> showing;
    for (int i = 0; i < count; ++i) {
        const std::unique_ptr<xcb_randr_get_output_property_reply_t, decltype(&std::free)> property(
            xcb_randr_get_output_property_reply(connection, properties[static_cast<std::size_t>(i)], nullptr),
            &std::free);
        // Once a match is found the loop still runs on, so that every outstanding reply is
        // collected and freed. With two outputs showing the same EDID block, the first in the
        // server's list wins.
        if (showing || !property || property->format != 8
            || static_cast<std::size_t>(xcb_randr_get_output_property_data_length(property.get())) < block)
            continue;
        if (std::memcmp(xcb_randr_get_output_property_data(property.get()), edid.data(), block) == 0)
            showing = outputs[i];
    }
    if (!showing)
        return {};
    const std::unique_ptr<xcb_randr_get_output_info_reply_t, decltype(&std::free)> info(
        xcb_randr_get_output_info_reply(connection, xcb_randr_get_output_info(connection, *showing, XCB_CURRENT_TIME), nullptr),
        &std::free);
    if (!info)
        return {};
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
        static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
}

} // namespace X11Support
