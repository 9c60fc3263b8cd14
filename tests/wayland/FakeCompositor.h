#pragma once

// A small Wayland compositor of our own, on libwayland-server, for protocol-level tests of the
// layer-shell overlay: it offers wl_compositor, wl_output (any number, added and removed at run
// time) and, unless the Config leaves them out, wl_shm, zwlr_layer_shell_v1, wp_viewporter and
// wp_single_pixel_buffer_manager_v1; it draws nothing and records what clients ask of it.
//
// It judges like wlroots does and posts the protocol errors a real compositor would (a buffer
// committed before the first configure is acknowledged, an unknown configure serial, invalid
// layers, anchors, sizes, keyboard interactivity, a second role); each error is recorded too.
//
// It runs on a thread of its own, so a client in the test's thread may make blocking round
// trips. Everything it holds lives on that thread: the test reaches it only through the calls
// below, which run there and wait, and reads what it recorded as a copy.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace FakeWayland {

struct Config {
    bool layerShell = true;
    bool viewporter = true;
    bool shm = true;
    bool singlePixel = true;
    // Frame callbacks wait for releaseFrames() instead of being done at once.
    bool holdFrames = false;
};

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// One wl_region.add (add true) or wl_region.subtract, in the order sent.
struct RegionOp {
    bool add = true;
    Rect rect;
    bool operator==(const RegionOp&) const = default;
};

enum class BufferKind { none, singlePixel, shm };

// What a buffer held when it was attached.
struct Buffer {
    BufferKind kind = BufferKind::none; // none: a null buffer was attached
    std::array<uint32_t, 4> rgba {};    // single-pixel: r, g, b, a as sent
    int32_t width = 0, height = 0, stride = 0;
    uint32_t format = 0;                // shm: the wl_shm format
    std::vector<uint8_t> bytes;         // shm: stride × height bytes of the pool
};

// The double-buffered state of a layer surface.
struct LayerState {
    uint32_t layer = 0;
    uint32_t anchor = 0;
    int32_t exclusiveZone = 0;
    uint32_t keyboardInteractivity = 0;
    uint32_t width = 0, height = 0;
};

// One wl_surface.commit of a layer surface's wl_surface, with the state it made current.
struct Commit {
    std::optional<Buffer> attached;                    // nullopt: nothing attached since the last commit
    bool hasBuffer = false;                            // a buffer is current after this commit
    std::optional<std::vector<RegionOp>> inputRegion;  // nullopt: never set, the whole surface takes input
    std::optional<std::pair<int32_t, int32_t>> destination; // the viewport's, nullopt: unset
    std::optional<uint32_t> lastAck;                   // the newest serial acknowledged before it
    std::size_t configuresSent = 0;                    // configure events sent before it
    LayerState layer;
};

struct LayerSurface {
    int output = -1; // the fake output it was made for; -1: none named
    std::string nameSpace;
    LayerState created; // the layer of get_layer_surface, nothing else set yet
    std::vector<uint32_t> configures; // the serials sent
    std::vector<uint32_t> acks;
    std::vector<Commit> commits;
    bool closedSent = false;
    bool layerDestroyed = false;   // by its destroy request
    bool surfaceDestroyed = false; // the wl_surface, by its destroy request
};

struct Record {
    std::vector<LayerSurface> surfaces; // in the order made
    std::vector<std::string> requests;  // "interface.request" of every request but wl_display's
    std::vector<std::string> errors;    // protocol errors posted, and misuse seen
    std::vector<int> outputBindings;    // per fake output: wl_output objects of clients still alive

    std::vector<const LayerSurface*> alive() const;
    std::size_t count(const std::string& request) const;
};

class FakeCompositor {
public:
    explicit FakeCompositor(Config config = {});
    ~FakeCompositor();
    FakeCompositor(const FakeCompositor&) = delete;
    FakeCompositor& operator=(const FakeCompositor&) = delete;

    // The listening socket's absolute path, for wl_display_connect.
    const std::string& socketPath() const { return m_socketPath; }

    // A wl_output global of that mode, named FAKE-<number> (version 4); the number is its index
    // in Record::outputBindings.
    int addOutput(int32_t width, int32_t height);
    // Closes the layer surfaces made for the output, then withdraws its global, as sway does.
    void removeOutput(int output);
    // Sends configure with a fresh serial to a layer surface (its index in Record::surfaces)
    // and returns the serial.
    uint32_t configure(int surface, uint32_t width, uint32_t height);
    // Sends closed to a layer surface; it takes no requests but destroy afterwards.
    void close(int surface);

    // Sends done to every frame callback held (Config::holdFrames) and returns how many.
    int releaseFrames();

    Record record();

    struct State;

private:
    // Runs `work` on the compositor's thread and waits for its result.
    template <typename Work>
    auto call(Work work) -> std::invoke_result_t<Work&>
    {
        std::packaged_task<std::invoke_result_t<Work&>()> task(std::move(work));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }
    void post(std::function<void()> work);
    void run();
    static int wake(int fd, uint32_t mask, void* data);

    std::unique_ptr<State> m_state;
    std::string m_directory;
    std::string m_socketPath;
    int m_wakeFd = -1;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_work;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace FakeWayland
