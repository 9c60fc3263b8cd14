// A plain white Wayland window for the tests of the overlay on a Wayland compositor: the
// stand-in for the application the user works in. It also brings the input devices a headless
// compositor lacks, so that the seat has a pointer and a keyboard, and it drives the pointer when
// told: on wlroots compositors a virtual pointer and a virtual keyboard (wlroots' and the
// input-method group's protocols, described here: no Debian 12 package ships them), on KWin its
// fake input device (org_kde_kwin_fake_input, a pointer and a keyboard in one).
//
// Standard output, one line per event:
//   ready            the window is mapped with its white content
//   press X Y        a button went down on the window, at X, Y in its own coordinates
//   enter / leave    the window got / lost the keyboard focus
// Standard input, one command per line:
//   click X Y W H    moves the pointer to X, Y of a layout W × H, clicks the left button and
//                    moves the pointer to the bottom right corner; answered with "clicked" once
//                    the compositor has handled it (so a press it caused comes before)
//   park W H         moves the pointer to the bottom right corner of a layout W × H
//   keys CODE...     presses the keys of these evdev codes in order and releases them in
//                    reverse, as one combination, through KWin's fake keyboard (KWin's global
//                    shortcuts see it) or wlroots' virtual keyboard (to whatever has the seat's
//                    keyboard focus); answered with "typed" once the compositor has handled it,
//                    or "no keyboard" where the probe has neither
// It ends when its standard input closes or the compositor goes.

#include <fake-input-client-protocol.h>
#include <xdg-shell-client-protocol.h>

#include <wayland-client-protocol.h>
#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
extern const struct wl_interface zwlr_virtual_pointer_manager_v1_interface;
extern const struct wl_interface zwlr_virtual_pointer_v1_interface;
extern const struct wl_interface zwp_virtual_keyboard_manager_v1_interface;
extern const struct wl_interface zwp_virtual_keyboard_v1_interface;
}

namespace {

const struct wl_interface* createPointerTypes[] = { &wl_seat_interface, &zwlr_virtual_pointer_v1_interface };
const struct wl_interface* createPointerWithOutputTypes[]
    = { &wl_seat_interface, &wl_output_interface, &zwlr_virtual_pointer_v1_interface };
const struct wl_interface* createKeyboardTypes[] = { &wl_seat_interface, &zwp_virtual_keyboard_v1_interface };
const struct wl_interface* noTypes[] = { nullptr, nullptr, nullptr, nullptr, nullptr };

// zwlr_virtual_pointer_manager_v1 version 2 and zwlr_virtual_pointer_v1 (no events).
const struct wl_message pointerManagerRequests[] = {
    { "create_virtual_pointer", "?on", createPointerTypes },
    { "destroy", "", noTypes },
    { "create_virtual_pointer_with_output", "2?o?on", createPointerWithOutputTypes },
};
const struct wl_message pointerRequests[] = {
    { "motion", "uff", noTypes },
    { "motion_absolute", "uuuuu", noTypes },
    { "button", "uuu", noTypes },
    { "axis", "uuf", noTypes },
    { "frame", "", noTypes },
    { "axis_source", "u", noTypes },
    { "axis_stop", "uu", noTypes },
    { "axis_discrete", "uufi", noTypes },
    { "destroy", "", noTypes },
};
// zwp_virtual_keyboard_manager_v1 and zwp_virtual_keyboard_v1 version 1 (no events).
const struct wl_message keyboardManagerRequests[] = {
    { "create_virtual_keyboard", "on", createKeyboardTypes },
};
const struct wl_message keyboardRequests[] = {
    { "keymap", "uhu", noTypes },
    { "key", "uuu", noTypes },
    { "modifiers", "uuuu", noTypes },
    { "destroy", "", noTypes },
};

enum : uint32_t { createVirtualPointer = 0, motionAbsolute = 1, button = 2, frame = 4 };
enum : uint32_t { createVirtualKeyboard = 0, keymap = 0, virtualKey = 1 };
constexpr uint32_t leftButtonCode = 0x110; // BTN_LEFT
constexpr uint32_t keymapFormatXkbV1 = 1;

// The compositor compiles it with xkbcommon from the system's keyboard data.
constexpr std::string_view keymapText = "xkb_keymap {\n"
                                        "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
                                        "  xkb_types { include \"complete\" };\n"
                                        "  xkb_compat { include \"complete\" };\n"
                                        "  xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
                                        "};\n";

struct Probe {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    xdg_wm_base* wmBase = nullptr;
    wl_proxy* pointerManager = nullptr;
    wl_proxy* keyboardManager = nullptr;
    wl_proxy* virtualPointer = nullptr;
    wl_proxy* virtualKeyboard = nullptr;
    org_kde_kwin_fake_input* fakeInput = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdgSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    int32_t width = 640;
    int32_t height = 480;
    int32_t bufferWidth = 0;
    int32_t bufferHeight = 0;
    bool ready = false;
    bool closed = false;
    wl_fixed_t pointerX = 0;
    wl_fixed_t pointerY = 0;
    uint32_t time = 0;
};

void say(const std::string& line)
{
    std::fputs((line + '\n').c_str(), stdout);
    std::fflush(stdout);
}

wl_buffer* whiteBuffer(Probe& probe, int32_t width, int32_t height)
{
    const int32_t stride = width * 4;
    const auto size = static_cast<size_t>(stride) * static_cast<size_t>(height);
    const int fd = memfd_create("probe", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        return nullptr;
    void* pixels = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    std::memset(pixels, 0xff, size);
    munmap(pixels, size);
    wl_shm_pool* pool = wl_shm_create_pool(probe.shm, fd, static_cast<int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

void sendPointer(Probe& probe, uint32_t opcode, auto... arguments)
{
    wl_proxy_marshal_flags(probe.virtualPointer, opcode, nullptr, wl_proxy_get_version(probe.virtualPointer), 0,
        arguments...);
}

// KWin's fake pointer moves in the layout's own coordinates; the virtual pointer in a fraction of it.
void movePointer(Probe& probe, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    if (!probe.virtualPointer) {
        org_kde_kwin_fake_input_pointer_motion_absolute(probe.fakeInput, wl_fixed_from_int(static_cast<int>(x)),
            wl_fixed_from_int(static_cast<int>(y)));
        return;
    }
    sendPointer(probe, motionAbsolute, ++probe.time, x, y, width, height);
    sendPointer(probe, frame);
}

void leftButton(Probe& probe, wl_pointer_button_state state)
{
    if (!probe.virtualPointer) {
        org_kde_kwin_fake_input_button(probe.fakeInput, leftButtonCode, static_cast<uint32_t>(state));
        return;
    }
    sendPointer(probe, button, ++probe.time, leftButtonCode, static_cast<uint32_t>(state));
    sendPointer(probe, frame);
}

void click(Probe& probe, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    movePointer(probe, x, y, width, height);
    leftButton(probe, WL_POINTER_BUTTON_STATE_PRESSED);
    leftButton(probe, WL_POINTER_BUTTON_STATE_RELEASED);
    // The compositor draws the pointer into its screenshots: it waits in the far corner.
    movePointer(probe, width - 1, height - 1, width, height);
    wl_display_roundtrip(probe.display);
    say("clicked");
}

// KWin's fake keyboard goes through KWin's own input handling, its global shortcuts included.
// On wlroots compositors the virtual keyboard goes to whatever has the seat's keyboard focus.
void typeCombination(Probe& probe, const std::string& codes)
{
    if (!probe.fakeInput && !probe.virtualKeyboard) {
        say("no keyboard");
        return;
    }
    std::vector<uint32_t> keys;
    size_t at = 0;
    while (at < codes.size()) {
        char* end = nullptr;
        const unsigned long code = std::strtoul(codes.c_str() + at, &end, 10);
        if (end == codes.c_str() + at)
            break;
        keys.push_back(static_cast<uint32_t>(code));
        at = static_cast<size_t>(end - codes.c_str());
    }
    const auto press = [&probe](uint32_t key, uint32_t state) {
        if (probe.fakeInput)
            org_kde_kwin_fake_input_keyboard_key(probe.fakeInput, key, state);
        else
            wl_proxy_marshal_flags(probe.virtualKeyboard, virtualKey, nullptr, 1, 0, 0U, key, state);
    };
    for (const uint32_t key : keys)
        press(key, WL_KEYBOARD_KEY_STATE_PRESSED);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key)
        press(*key, WL_KEYBOARD_KEY_STATE_RELEASED);
    wl_display_roundtrip(probe.display);
    say("typed");
}

void makeVirtualKeyboard(Probe& probe)
{
    probe.virtualKeyboard = wl_proxy_marshal_flags(probe.keyboardManager, createVirtualKeyboard,
        &zwp_virtual_keyboard_v1_interface, 1, 0, probe.seat, nullptr);
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    const std::string text(keymapText);
    if (fd < 0 || write(fd, text.c_str(), text.size() + 1) != static_cast<ssize_t>(text.size() + 1))
        return;
    wl_proxy_marshal_flags(probe.virtualKeyboard, keymap, nullptr, 1, 0, keymapFormatXkbV1, fd,
        static_cast<uint32_t>(text.size() + 1));
    close(fd);
}

const wl_pointer_listener pointerListener = {
    .enter = [](void* data, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
        auto* probe = static_cast<Probe*>(data);
        probe->pointerX = x;
        probe->pointerY = y;
    },
    .leave = [](void*, wl_pointer*, uint32_t, wl_surface*) {},
    .motion = [](void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
        auto* probe = static_cast<Probe*>(data);
        probe->pointerX = x;
        probe->pointerY = y;
    },
    .button = [](void* data, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t state) {
        const auto* probe = static_cast<Probe*>(data);
        if (state == WL_POINTER_BUTTON_STATE_PRESSED)
            say("press " + std::to_string(wl_fixed_to_int(probe->pointerX)) + ' '
                + std::to_string(wl_fixed_to_int(probe->pointerY)));
    },
    .axis = [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
    .frame = [](void*, wl_pointer*) {},
    .axis_source = [](void*, wl_pointer*, uint32_t) {},
    .axis_stop = [](void*, wl_pointer*, uint32_t, uint32_t) {},
    .axis_discrete = [](void*, wl_pointer*, uint32_t, int32_t) {},
};

const wl_keyboard_listener keyboardListener = {
    .keymap = [](void*, wl_keyboard*, uint32_t, int32_t fd, uint32_t) { close(fd); },
    .enter = [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) { say("enter"); },
    .leave = [](void*, wl_keyboard*, uint32_t, wl_surface*) { say("leave"); },
    .key = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .modifiers = [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    .repeat_info = [](void*, wl_keyboard*, int32_t, int32_t) {},
};

const wl_seat_listener seatListener = {
    .capabilities = [](void* data, wl_seat* seat, uint32_t capabilities) {
        auto* probe = static_cast<Probe*>(data);
        if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !probe->pointer) {
            probe->pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(probe->pointer, &pointerListener, probe);
        }
        if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !probe->keyboard) {
            probe->keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(probe->keyboard, &keyboardListener, probe);
        }
    },
    .name = [](void*, wl_seat*, const char*) {},
};

const xdg_wm_base_listener wmBaseListener = {
    .ping = [](void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); },
};

const xdg_toplevel_listener toplevelListener = {
    .configure = [](void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
        auto* probe = static_cast<Probe*>(data);
        if (width > 0 && height > 0) {
            probe->width = width;
            probe->height = height;
        }
    },
    .close = [](void* data, xdg_toplevel*) { static_cast<Probe*>(data)->closed = true; },
};

const xdg_surface_listener xdgSurfaceListener = {
    .configure = [](void* data, xdg_surface* surface, uint32_t serial) {
        auto* probe = static_cast<Probe*>(data);
        xdg_surface_ack_configure(surface, serial);
        if (!probe->buffer || probe->bufferWidth != probe->width || probe->bufferHeight != probe->height) {
            if (probe->buffer)
                wl_buffer_destroy(probe->buffer);
            probe->buffer = whiteBuffer(*probe, probe->width, probe->height);
            probe->bufferWidth = probe->width;
            probe->bufferHeight = probe->height;
        }
        wl_surface_attach(probe->surface, probe->buffer, 0, 0);
        wl_surface_damage(probe->surface, 0, 0, probe->width, probe->height);
        wl_surface_commit(probe->surface);
        if (!probe->ready) {
            probe->ready = true;
            say("ready");
        }
    },
};

const wl_registry_listener registryListener = {
    .global = [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* probe = static_cast<Probe*>(data);
        const std::string_view kind(interface);
        auto bind = [&](const wl_interface* type, uint32_t wanted) {
            return wl_registry_bind(registry, name, type, version < wanted ? version : wanted);
        };
        if (kind == wl_compositor_interface.name)
            probe->compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
        else if (kind == wl_shm_interface.name)
            probe->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
        else if (kind == wl_seat_interface.name && !probe->seat)
            probe->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
        else if (kind == xdg_wm_base_interface.name)
            probe->wmBase = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 1));
        else if (kind == zwlr_virtual_pointer_manager_v1_interface.name)
            probe->pointerManager = static_cast<wl_proxy*>(bind(&zwlr_virtual_pointer_manager_v1_interface, 1));
        else if (kind == zwp_virtual_keyboard_manager_v1_interface.name)
            probe->keyboardManager = static_cast<wl_proxy*>(bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        else if (kind == org_kde_kwin_fake_input_interface.name && version >= 3)
            probe->fakeInput = static_cast<org_kde_kwin_fake_input*>(bind(&org_kde_kwin_fake_input_interface, 4));
    },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

} // namespace

extern "C" {
const struct wl_interface zwlr_virtual_pointer_manager_v1_interface
    = { "zwlr_virtual_pointer_manager_v1", 2, 3, pointerManagerRequests, 0, nullptr };
const struct wl_interface zwlr_virtual_pointer_v1_interface
    = { "zwlr_virtual_pointer_v1", 2, 9, pointerRequests, 0, nullptr };
const struct wl_interface zwp_virtual_keyboard_manager_v1_interface
    = { "zwp_virtual_keyboard_manager_v1", 1, 1, keyboardManagerRequests, 0, nullptr };
const struct wl_interface zwp_virtual_keyboard_v1_interface
    = { "zwp_virtual_keyboard_v1", 1, 4, keyboardRequests, 0, nullptr };
}

int main(int argc, char** argv)
{
    Probe probe;
    probe.display = wl_display_connect(nullptr);
    if (!probe.display) {
        std::fputs("wayland_probe: cannot connect to the compositor\n", stderr);
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(probe.display);
    wl_registry_add_listener(registry, &registryListener, &probe);
    wl_display_roundtrip(probe.display);
    const bool virtualDevices = probe.pointerManager && probe.keyboardManager;
    if (!probe.compositor || !probe.shm || !probe.seat || !probe.wmBase || (!virtualDevices && !probe.fakeInput)) {
        std::fputs("wayland_probe: the compositor lacks a global the probe needs\n", stderr);
        return 1;
    }
    if (virtualDevices) {
        probe.virtualPointer = wl_proxy_marshal_flags(probe.pointerManager, createVirtualPointer,
            &zwlr_virtual_pointer_v1_interface, 1, 0, probe.seat, nullptr);
        makeVirtualKeyboard(probe);
    } else {
        // KWin adds the device to the seat once it is authenticated, which it grants to all.
        org_kde_kwin_fake_input_authenticate(probe.fakeInput, "wayland_probe", "the tests' pointer");
    }
    wl_seat_add_listener(probe.seat, &seatListener, &probe);
    xdg_wm_base_add_listener(probe.wmBase, &wmBaseListener, &probe);

    probe.surface = wl_compositor_create_surface(probe.compositor);
    probe.xdgSurface = xdg_wm_base_get_xdg_surface(probe.wmBase, probe.surface);
    xdg_surface_add_listener(probe.xdgSurface, &xdgSurfaceListener, &probe);
    probe.toplevel = xdg_surface_get_toplevel(probe.xdgSurface);
    xdg_toplevel_add_listener(probe.toplevel, &toplevelListener, &probe);
    xdg_toplevel_set_title(probe.toplevel, argc > 1 ? argv[1] : "wayland probe");
    xdg_toplevel_set_app_id(probe.toplevel, "wayland_probe");
    wl_surface_commit(probe.surface);

    std::string input;
    while (!probe.closed) {
        while (wl_display_prepare_read(probe.display) != 0)
            wl_display_dispatch_pending(probe.display);
        wl_display_flush(probe.display);
        pollfd fds[2] = { { wl_display_get_fd(probe.display), POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
        if (poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(probe.display);
            break;
        }
        if (fds[0].revents & POLLIN) {
            if (wl_display_read_events(probe.display) < 0)
                break;
        } else {
            wl_display_cancel_read(probe.display);
        }
        if (wl_display_dispatch_pending(probe.display) < 0)
            break;
        if (fds[0].revents & (POLLHUP | POLLERR))
            break;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char chunk[256];
            const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
            if (got <= 0)
                break;
            input.append(chunk, static_cast<size_t>(got));
            for (size_t end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
                unsigned x = 0, y = 0, w = 0, h = 0;
                const std::string line = input.substr(0, end);
                if (std::sscanf(line.c_str(), "click %u %u %u %u", &x, &y, &w, &h) == 4) {
                    click(probe, x, y, w, h);
                } else if (std::sscanf(line.c_str(), "park %u %u", &w, &h) == 2) {
                    movePointer(probe, w - 1, h - 1, w, h);
                    wl_display_roundtrip(probe.display);
                    say("parked");
                } else if (line.rfind("keys ", 0) == 0) {
                    typeCombination(probe, line.substr(5));
                }
                input.erase(0, end + 1);
            }
        }
    }
    wl_display_disconnect(probe.display);
    return 0;
}
