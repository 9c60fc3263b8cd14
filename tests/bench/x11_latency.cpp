// Times a mouse move on the slider to the darker picture, as the user sees it:
//
//     x11_latency pixel|gamma X_FROM X_TO Y PX PY [INTERVAL_MS]
//
// The pointer is pressed (XTest) on the slider at (X_FROM, Y) and moved one pixel at a time
// towards X_TO (the darker end), twice:
// - quiet moves: each after the picture has settled, so the timing is that of a change after a
//   still screen;
// - drag moves: one every INTERVAL_MS (default 8) as a drag sends them, the picture read in
//   between; a move counts as shown once the picture is as dark as the quiet pass found it at
//   that position, or darker.
// `pixel` reads the root's pixel at (PX, PY), which under a compositor is the composited picture
// (a white window lies there); `gamma` reads the first CRTC's red ramp at its top entry, which is
// what the screen shows without one (the root's pixels do not change then). Either is read as
// fast as the server answers. Prints one line per pass: `quiet|drag moves=N p50=MS p90=MS
// max=MS`, the time from sending the move to the first reading that shows it. Moves that leave
// the picture as it was (steps finer than the darkening's) are not counted.

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Reader {
    xcb_connection_t* connection;
    xcb_window_t root;
    bool gamma;
    int16_t x;
    int16_t y;
    xcb_randr_crtc_t crtc = XCB_NONE;

    // The brightness shown: the pixel's red or the ramp's top red; -1 when the server refused.
    int read() const
    {
        if (gamma) {
            xcb_randr_get_crtc_gamma_reply_t* reply
                = xcb_randr_get_crtc_gamma_reply(connection, xcb_randr_get_crtc_gamma(connection, crtc), nullptr);
            int value = -1;
            if (reply && xcb_randr_get_crtc_gamma_red_length(reply) > 0)
                value = xcb_randr_get_crtc_gamma_red(reply)[xcb_randr_get_crtc_gamma_red_length(reply) - 1];
            std::free(reply);
            return value;
        }
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, 1, 1, ~0u), nullptr);
        const int value = image ? xcb_get_image_data(image)[2] : -1;
        std::free(image);
        return value;
    }
};

void fake(xcb_connection_t* connection, xcb_window_t root, uint8_t type, uint8_t detail, int16_t x, int16_t y)
{
    xcb_test_fake_input(connection, type, detail, XCB_CURRENT_TIME, root, x, y, 0);
    xcb_flush(connection);
}

// Reads until the value has stayed the same for `still`; returns it.
int settle(const Reader& reader, std::chrono::milliseconds still)
{
    int value = reader.read();
    Clock::time_point since = Clock::now();
    while (Clock::now() - since < still) {
        const int now = reader.read();
        if (now != value) {
            value = now;
            since = Clock::now();
        }
    }
    return value;
}

void printPass(const char* name, std::vector<double> latencies)
{
    if (latencies.empty()) {
        std::printf("%s moves=0\n", name);
        return;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double fraction) {
        return latencies[static_cast<size_t>(fraction * static_cast<double>(latencies.size() - 1) + 0.5)];
    };
    std::printf(
        "%s moves=%zu p50=%.2f p90=%.2f max=%.2f\n", name, latencies.size(), at(0.5), at(0.9), latencies.back());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 7 || (std::strcmp(argv[1], "pixel") != 0 && std::strcmp(argv[1], "gamma") != 0)) {
        std::fprintf(stderr, "usage: x11_latency pixel|gamma X_FROM X_TO Y PX PY [INTERVAL_MS]\n");
        return 2;
    }
    const int from = std::atoi(argv[2]);
    const int to = std::atoi(argv[3]);
    const auto y = static_cast<int16_t>(std::atoi(argv[4]));
    const auto interval = std::chrono::duration<double, std::milli>(argc > 7 ? std::atof(argv[7]) : 8.0);
    const int step = to < from ? -1 : 1;

    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "x11_latency: cannot reach the X server\n");
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    Reader reader { connection, screen->root, std::strcmp(argv[1], "gamma") == 0,
        static_cast<int16_t>(std::atoi(argv[5])), static_cast<int16_t>(std::atoi(argv[6])) };
    if (reader.gamma) {
        std::free(xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 3), nullptr));
        xcb_randr_get_screen_resources_current_reply_t* resources = xcb_randr_get_screen_resources_current_reply(
            connection, xcb_randr_get_screen_resources_current(connection, screen->root), nullptr);
        if (resources && xcb_randr_get_screen_resources_current_crtcs_length(resources) > 0)
            reader.crtc = xcb_randr_get_screen_resources_current_crtcs(resources)[0];
        std::free(resources);
        if (reader.crtc == XCB_NONE) {
            std::fprintf(stderr, "x11_latency: no CRTC\n");
            return 1;
        }
    }

    const auto still = std::chrono::milliseconds(150);
    const auto position = [&](int x) { return static_cast<int16_t>(x); };
    fake(connection, screen->root, XCB_MOTION_NOTIFY, 0, position(from), y);
    fake(connection, screen->root, XCB_BUTTON_PRESS, 1, position(from), y);
    int before = settle(reader, still);

    // Quiet moves, and the settled picture at every position for the drag.
    std::map<int, int> settled;
    std::vector<double> quiet;
    for (int x = from + step; x != to + step; x += step) {
        fake(connection, screen->root, XCB_MOTION_NOTIFY, 0, position(x), y);
        const Clock::time_point moved = Clock::now();
        double shown = -1;
        for (Clock::time_point now = moved; now - moved < still; now = Clock::now()) {
            if (reader.read() != before) {
                shown = msBetween(moved, Clock::now());
                break;
            }
        }
        const int after = settle(reader, still);
        settled[x] = after;
        if (shown >= 0 && after != before)
            quiet.push_back(shown);
        before = after;
    }

    // Back to the start, then the drag: a move every interval, the picture read in between.
    fake(connection, screen->root, XCB_MOTION_NOTIFY, 0, position(from), y);
    before = settle(reader, still);
    struct Move {
        int x;
        Clock::time_point at;
        double shown = -1;
    };
    std::vector<Move> moves;
    size_t firstUnshown = 0;
    const Clock::time_point start = Clock::now();
    int x = from;
    while (x != to || firstUnshown < moves.size()) {
        const Clock::time_point now = Clock::now();
        if (x != to && now - start >= interval * static_cast<double>(moves.size())) {
            x += step;
            fake(connection, screen->root, XCB_MOTION_NOTIFY, 0, position(x), y);
            moves.push_back({ x, Clock::now() });
        }
        const int value = reader.read();
        const Clock::time_point read = Clock::now();
        // Darker is smaller in both readings: the pixel and the ramp both fall with the level.
        while (firstUnshown < moves.size() && value <= settled[moves[firstUnshown].x]) {
            moves[firstUnshown].shown = msBetween(moves[firstUnshown].at, read);
            ++firstUnshown;
        }
        if (x == to && firstUnshown < moves.size() && msBetween(moves.back().at, read) > 1000.0)
            break; // the last positions never showed as the quiet pass saw them
    }
    std::vector<double> drag;
    int previous = before;
    for (const Move& move : moves) {
        if (settled[move.x] != previous && move.shown >= 0)
            drag.push_back(move.shown);
        previous = settled[move.x];
    }
    fake(connection, screen->root, XCB_BUTTON_RELEASE, 1, position(to), y);

    printPass("quiet", quiet);
    printPass("drag", drag);
    xcb_disconnect(connection);
    return 0;
}
