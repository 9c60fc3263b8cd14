// What one redraw of a full-screen darkening window costs the X server, under a compositor:
//
//     x11_redraw_cost argb|opacity [CHANGES] [INTERVAL_MS]
//
// Maps a window over the whole screen and changes its darkness CHANGES times (default 500),
// INTERVAL_MS apart (default 8), then prints the CPU time the X server (the peer of the
// connection's socket) spent over the changes, per change (utime + stime). `argb`: a
// 32-bit window whose background pixel is the darkness, cleared anew (as the program's overlay);
// `opacity`: an opaque black window whose _NET_WM_WINDOW_OPACITY is the darkness, which the
// compositor applies when it composites (the X server fills nothing). Each change waits for the
// server's answer to a round trip, so that none queue.

#include "X11Support.h"

#include <xcb/xcb.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The first line of a file under /proc.
std::string readLine(const std::string& path)
{
    char text[1024] = {};
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        if (!std::fgets(text, sizeof(text), file))
            text[0] = 0;
        std::fclose(file);
    }
    std::string line(text);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

long long ticks(int pid)
{
    const std::string text = readLine("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    long long utime = 0;
    long long stime = 0;
    // After the command: the state, then ten fields, then utime and stime.
    std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime);
    return utime + stime;
}

void roundTrip(xcb_connection_t* c)
{
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || (std::strcmp(argv[1], "argb") != 0 && std::strcmp(argv[1], "opacity") != 0)) {
        std::fprintf(stderr, "usage: x11_redraw_cost argb|opacity [CHANGES] [INTERVAL_MS]\n");
        return 2;
    }
    const bool argb = std::strcmp(argv[1], "argb") == 0;
    const int changes = argc > 2 ? std::atoi(argv[2]) : 500;
    const auto interval = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 8);

    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    ucred peer {};
    socklen_t size = sizeof(peer);
    getsockopt(xcb_get_file_descriptor(c), SOL_SOCKET, SO_PEERCRED, &peer, &size);

    // A 32-bit visual for the ARGB window; the root's for the opaque one.
    xcb_visualid_t visual = screen->root_visual;
    uint8_t depth = screen->root_depth;
    if (argb) {
        for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
            if (d.data->depth != 32)
                continue;
            for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
                if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR)
                    visual = v.data->visual_id;
        }
        depth = 32;
    }
    const xcb_colormap_t colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = { 0u, 0u, 1u, colormap };
    xcb_create_window(c, depth, window, screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP, values);
    const xcb_atom_t opacity = X11Support::internAtom(c, "_NET_WM_WINDOW_OPACITY");
    const auto setDarkness = [&](double darkness) {
        if (argb) {
            const uint32_t pixel = static_cast<uint32_t>(255.0 * darkness) << 24;
            xcb_change_window_attributes(c, window, XCB_CW_BACK_PIXEL, &pixel);
            xcb_clear_area(c, 0, window, 0, 0, 0, 0);
        } else {
            const uint32_t value = static_cast<uint32_t>(4294967295.0 * darkness);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, opacity, XCB_ATOM_CARDINAL, 32, 1, &value);
        }
        roundTrip(c);
    };
    setDarkness(0.3);
    xcb_map_window(c, window);
    roundTrip(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const long long serverBefore = ticks(peer.pid);
    for (int i = 0; i < changes; ++i) {
        setDarkness(0.3 + 0.4 * (i % 50) / 50.0);
        std::this_thread::sleep_for(interval);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double server = static_cast<double>(ticks(peer.pid) - serverBefore) * tick;
    std::printf("%s: %d changes %lld ms apart, %ux%u: X server %.2f ms per change\n", argv[1], changes,
        static_cast<long long>(interval.count()), screen->width_in_pixels, screen->height_in_pixels, server / changes);
    xcb_disconnect(c);
    return 0;
}
