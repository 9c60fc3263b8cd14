// Times what happens on the X server while a compositor exits, on one clock:
//
//     x11_timeline DURATION_MS X Y WINDOW_NAME
//
// For DURATION_MS it reads the root pixel at (X, Y) as fast as the server answers, and on a
// second connection (its own thread) it follows the owner of _NET_WM_CM_S<n> and the unmaps of
// top-level windows. At the end it prints one line of `key=value` pairs, in milliseconds from
// the moment the selection was given up: `unmapped` (the window named WINDOW_NAME was unmapped),
// `dark_first` (the first black sample: red below 20; the dimmed screen reads more), `dark_end` (the first sample after the
// last dark one), `bright` (the first sample at 250 or more after the release), and `samples`.
// -1 for what did not happen.
// Started just before the compositor is told to go.

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Black: the overlay drawn by the X server as it is, opaque. Dimmed by it through a compositor, even
// the darkest background of the test desktop reads more.
constexpr int blackBelow = 20;

double since(Clock::time_point start, Clock::time_point then)
{
    return std::chrono::duration<double, std::milli>(then - start).count();
}

xcb_atom_t atom(xcb_connection_t* connection, const std::string& name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t { XCB_ATOM_NONE };
    std::free(reply);
    return value;
}

// The top-level window whose WM_NAME is `name`, or XCB_NONE.
xcb_window_t findWindow(xcb_connection_t* connection, xcb_window_t root, const char* name)
{
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    xcb_window_t found = XCB_NONE;
    const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
    for (int i = 0; tree && i < xcb_query_tree_children_length(tree) && found == XCB_NONE; ++i) {
        xcb_get_property_reply_t* property = xcb_get_property_reply(connection,
            xcb_get_property(connection, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
        if (property
            && std::string(static_cast<const char*>(xcb_get_property_value(property)),
                   static_cast<size_t>(xcb_get_property_value_length(property)))
                == name)
            found = children[i];
        std::free(property);
    }
    std::free(tree);
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: x11_timeline DURATION_MS X Y WINDOW_NAME\n");
        return 2;
    }
    const auto duration = std::chrono::duration<double, std::milli>(std::atof(argv[1]));
    const auto x = static_cast<int16_t>(std::atoi(argv[2]));
    const auto y = static_cast<int16_t>(std::atoi(argv[3]));

    xcb_connection_t* sampler = xcb_connect(nullptr, nullptr);
    xcb_connection_t* watcher = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(sampler) || xcb_connection_has_error(watcher)) {
        std::fprintf(stderr, "x11_timeline: cannot reach the X server\n");
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(sampler)).data;
    const xcb_window_t overlay = findWindow(watcher, screen->root, argv[4]);
    if (overlay == XCB_NONE) {
        std::fprintf(stderr, "x11_timeline: no window named '%s'\n", argv[4]);
        return 1;
    }
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(watcher, &xcb_xfixes_id);
    if (!xfixes || !xfixes->present) {
        std::fprintf(stderr, "x11_timeline: the X server has no XFixes\n");
        return 1;
    }
    std::free(xcb_xfixes_query_version_reply(watcher, xcb_xfixes_query_version(watcher, 5, 0), nullptr));
    xcb_xfixes_select_selection_input(watcher, screen->root, atom(watcher, "_NET_WM_CM_S0"),
        XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
            | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(watcher, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(watcher);

    const Clock::time_point start = Clock::now();
    std::atomic<bool> done { false };
    Clock::time_point released {};
    Clock::time_point unmapped {};
    std::thread watch([&] {
        while (xcb_generic_event_t* event = xcb_wait_for_event(watcher)) {
            const int type = event->response_type & 0x7f;
            const Clock::time_point now = Clock::now();
            if (type == xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY
                && reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event)->owner == XCB_NONE)
                released = now;
            else if (type == XCB_UNMAP_NOTIFY && reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window == overlay)
                unmapped = now;
            std::free(event);
            if (done)
                return;
        }
    });

    struct Sample {
        Clock::time_point at;
        int red;
    };
    std::vector<Sample> samples;
    samples.reserve(200000);
    while (Clock::now() - start < duration) {
        xcb_get_image_reply_t* image = xcb_get_image_reply(sampler,
            xcb_get_image(sampler, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, x, y, 1, 1, ~0u), nullptr);
        if (!image)
            break;
        samples.push_back({ Clock::now(), xcb_get_image_data(image)[2] });
        std::free(image);
    }
    done = true;
    // Wakes the watch thread with an event of its own: a window made and destroyed.
    const xcb_window_t wake = xcb_generate_id(watcher);
    xcb_create_window(watcher, XCB_COPY_FROM_PARENT, wake, screen->root, 0, 0, 1, 1, 0,
        XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_destroy_window(watcher, wake);
    xcb_flush(watcher);
    watch.join();

    if (released == Clock::time_point {}) {
        std::printf("released=-1 samples=%zu\n", samples.size());
        return 0;
    }
    // The black span: from the first black sample to the first one after the last black one.
    double darkFirst = -1;
    double darkEnd = -1;
    double bright = -1;
    size_t lastBlack = samples.size();
    for (size_t i = 0; i < samples.size(); ++i) {
        const double at = since(released, samples[i].at);
        if (samples[i].red < blackBelow) {
            if (darkFirst < 0 && lastBlack == samples.size())
                darkFirst = at;
            lastBlack = i;
        }
        if (samples[i].red >= 250 && at > 0 && bright < 0)
            bright = at;
    }
    if (lastBlack + 1 < samples.size())
        darkEnd = since(released, samples[lastBlack + 1].at);
    std::printf("unmapped=%.2f dark_first=%.2f dark_end=%.2f bright=%.2f samples=%zu\n",
        unmapped == Clock::time_point {} ? -1.0 : since(released, unmapped), darkFirst, darkEnd, bright,
        samples.size());
    return 0;
}
