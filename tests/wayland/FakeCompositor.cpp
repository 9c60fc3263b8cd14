#include "FakeCompositor.h"

// The layer-shell interface tables are the client's own: a wl_interface describes the messages
// of both directions, so the server dispatches and marshals with the very tables the overlay
// speaks, and a fault in them would show here as a wrong request.
#include "WaylandLayerShell.h"

#include <single-pixel-buffer-v1-server-protocol.h>
#include <viewporter-server-protocol.h>
#include <wayland-server.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace FakeWayland {

namespace {

struct LayerObject;
struct ViewportObject;

// Error codes of the layer shell (zwlr_layer_shell_v1.error, zwlr_layer_surface_v1.error).
enum : uint32_t { shellRoleError = 0, shellInvalidLayer = 1, shellAlreadyConstructed = 2 };
enum : uint32_t { invalidSurfaceState = 0, invalidSize = 1, invalidAnchor = 2, invalidKeyboardInteractivity = 3 };

struct OutputGlobal {
    FakeCompositor::State* state = nullptr;
    int index = 0;
    int32_t width = 0, height = 0;
    wl_global* global = nullptr;
};

struct OutputBinding {
    FakeCompositor::State* state = nullptr;
    int index = 0;
};

struct RegionObject {
    std::vector<RegionOp> ops;
};

struct SurfaceObject {
    FakeCompositor::State* state = nullptr;
    wl_resource* resource = nullptr;
    // Outer: set since the last commit; inner nullopt: set to null, the whole surface.
    std::optional<std::optional<std::vector<RegionOp>>> pendingInput;
    std::optional<std::vector<RegionOp>> input;
    std::optional<Buffer> pendingBuffer;
    bool hasBuffer = false;
    ViewportObject* viewport = nullptr;
    LayerObject* role = nullptr;
    int roleIndex = -1; // in Record::surfaces, kept after the role object is gone
};

struct ViewportObject {
    FakeCompositor::State* state = nullptr;
    SurfaceObject* surface = nullptr;
    std::optional<std::pair<int32_t, int32_t>> destination; // pending, made current by commit
};

struct LayerObject {
    FakeCompositor::State* state = nullptr;
    wl_resource* resource = nullptr;
    SurfaceObject* surface = nullptr;
    int index = 0;
    LayerState pending;
    std::deque<uint32_t> unacknowledged;
    bool acknowledged = false; // any configure
    bool closed = false;
};

// The server side of the layer shell, in request order of the interface tables.
struct LayerShellRequests {
    void (*getLayerSurface)(wl_client*, wl_resource*, uint32_t id, wl_resource* surface, wl_resource* output,
        uint32_t layer, const char* nameSpace);
    void (*destroy)(wl_client*, wl_resource*);
};

struct LayerSurfaceRequests {
    void (*setSize)(wl_client*, wl_resource*, uint32_t width, uint32_t height);
    void (*setAnchor)(wl_client*, wl_resource*, uint32_t anchor);
    void (*setExclusiveZone)(wl_client*, wl_resource*, int32_t zone);
    void (*setMargin)(wl_client*, wl_resource*, int32_t top, int32_t right, int32_t bottom, int32_t left);
    void (*setKeyboardInteractivity)(wl_client*, wl_resource*, uint32_t interactivity);
    void (*getPopup)(wl_client*, wl_resource*, wl_resource* popup);
    void (*ackConfigure)(wl_client*, wl_resource*, uint32_t serial);
    void (*destroy)(wl_client*, wl_resource*);
    void (*setLayer)(wl_client*, wl_resource*, uint32_t layer);
};

enum : uint32_t { configureEvent = 0, closedEvent = 1 };

template <typename T>
T* data(wl_resource* resource)
{
    return static_cast<T*>(wl_resource_get_user_data(resource));
}

template <typename T>
void deleteData(wl_resource* resource)
{
    delete data<T>(resource);
}

void destroyResource(wl_client*, wl_resource* resource)
{
    wl_resource_destroy(resource);
}

} // namespace

struct FakeCompositor::State {
    wl_display* display = nullptr;
    wl_event_loop* loop = nullptr;
    wl_protocol_logger* logger = nullptr;
    wl_event_source* wake = nullptr;
    Record record;
    std::deque<OutputGlobal> outputs;
    std::vector<LayerObject*> layers; // per Record::surfaces; null once destroyed
    std::vector<wl_resource*> heldFrames;
    bool holdFrames = false;
    bool stop = false;

    void error(wl_resource* resource, uint32_t code, const std::string& message)
    {
        record.errors.push_back(std::string(wl_resource_get_class(resource)) + ": " + message);
        wl_resource_post_error(resource, code, "%s", message.c_str());
    }
    void misuse(const std::string& message) { record.errors.push_back(message); }
    LayerSurface& recordOf(const LayerObject& layer) { return record.surfaces[static_cast<std::size_t>(layer.index)]; }
    uint32_t sendConfigure(LayerObject& layer, uint32_t width, uint32_t height)
    {
        const uint32_t serial = wl_display_next_serial(display);
        wl_resource_post_event(layer.resource, configureEvent, serial, width, height);
        layer.unacknowledged.push_back(serial);
        recordOf(layer).configures.push_back(serial);
        return serial;
    }
    void sendClosed(LayerObject& layer)
    {
        wl_resource_post_event(layer.resource, closedEvent);
        layer.closed = true;
        recordOf(layer).closedSent = true;
    }
    const OutputGlobal* outputOf(const LayerObject& layer) const
    {
        const int output = record.surfaces[static_cast<std::size_t>(layer.index)].output;
        return output < 0 ? nullptr : &outputs[static_cast<std::size_t>(output)];
    }
};

namespace {

using State = FakeCompositor::State;

// wl_region
void regionAdd(wl_client*, wl_resource* resource, int32_t x, int32_t y, int32_t width, int32_t height)
{
    data<RegionObject>(resource)->ops.push_back({ true, { x, y, width, height } });
}

void regionSubtract(wl_client*, wl_resource* resource, int32_t x, int32_t y, int32_t width, int32_t height)
{
    data<RegionObject>(resource)->ops.push_back({ false, { x, y, width, height } });
}

const struct wl_region_interface regionRequests = { destroyResource, regionAdd, regionSubtract };

// wl_buffer of the single-pixel buffer manager; its data is the four channels.
const struct wl_buffer_interface singlePixelBufferRequests = { destroyResource };

Buffer bufferOf(State& state, wl_resource* resource)
{
    Buffer buffer;
    if (!resource)
        return buffer;
    if (wl_shm_buffer* shm = wl_shm_buffer_get(resource)) {
        buffer.kind = BufferKind::shm;
        buffer.width = wl_shm_buffer_get_width(shm);
        buffer.height = wl_shm_buffer_get_height(shm);
        buffer.stride = wl_shm_buffer_get_stride(shm);
        buffer.format = wl_shm_buffer_get_format(shm);
        wl_shm_buffer_begin_access(shm);
        const auto* bytes = static_cast<const uint8_t*>(wl_shm_buffer_get_data(shm));
        buffer.bytes.assign(bytes, bytes + static_cast<std::ptrdiff_t>(buffer.stride) * buffer.height);
        wl_shm_buffer_end_access(shm);
    } else if (wl_resource_instance_of(resource, &wl_buffer_interface, &singlePixelBufferRequests)) {
        buffer.kind = BufferKind::singlePixel;
        buffer.rgba = *data<std::array<uint32_t, 4>>(resource);
    } else {
        state.misuse("a buffer of unknown kind was attached");
    }
    return buffer;
}

// wl_surface
void surfaceDestroy(wl_client*, wl_resource* resource)
{
    auto* surface = data<SurfaceObject>(resource);
    if (surface->role)
        surface->state->misuse("a wl_surface was destroyed before its layer surface");
    if (surface->roleIndex >= 0)
        surface->state->record.surfaces[static_cast<std::size_t>(surface->roleIndex)].surfaceDestroyed = true;
    wl_resource_destroy(resource);
}

void surfaceAttach(wl_client*, wl_resource* resource, wl_resource* buffer, int32_t, int32_t)
{
    auto* surface = data<SurfaceObject>(resource);
    surface->pendingBuffer = bufferOf(*surface->state, buffer);
}

void surfaceDamage(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}

void surfaceFrame(wl_client* client, wl_resource* resource, uint32_t id)
{
    wl_resource* callback = wl_resource_create(client, &wl_callback_interface, 1, id);
    if (!callback) {
        wl_resource_post_no_memory(resource);
        return;
    }
    FakeCompositor::State* state = data<SurfaceObject>(resource)->state;
    if (state->holdFrames) {
        // Gone with its client: the held list forgets it.
        wl_resource_set_implementation(callback, nullptr, state, [](wl_resource* gone) {
            auto* owner = static_cast<FakeCompositor::State*>(wl_resource_get_user_data(gone));
            std::erase(owner->heldFrames, gone);
        });
        state->heldFrames.push_back(callback);
        return;
    }
    wl_callback_send_done(callback, 0);
    wl_resource_destroy(callback);
}

void surfaceSetOpaqueRegion(wl_client*, wl_resource*, wl_resource*) {}

void surfaceSetInputRegion(wl_client*, wl_resource* resource, wl_resource* region)
{
    auto* surface = data<SurfaceObject>(resource);
    if (region)
        surface->pendingInput = std::optional<std::vector<RegionOp>>(data<RegionObject>(region)->ops);
    else
        surface->pendingInput = std::optional<std::vector<RegionOp>>();
}

bool validSize(const LayerState& state)
{
    namespace ls = WaylandLayerShell;
    const bool wide = (state.anchor & ls::anchorLeft) && (state.anchor & ls::anchorRight);
    const bool tall = (state.anchor & ls::anchorTop) && (state.anchor & ls::anchorBottom);
    return (state.width > 0 || wide) && (state.height > 0 || tall);
}

void surfaceCommit(wl_client*, wl_resource* resource)
{
    auto* surface = data<SurfaceObject>(resource);
    State& state = *surface->state;
    LayerObject* layer = surface->role && !surface->role->closed ? surface->role : nullptr;
    const bool buffered = surface->pendingBuffer ? surface->pendingBuffer->kind != BufferKind::none : surface->hasBuffer;
    if (layer && !validSize(layer->pending)) {
        state.error(layer->resource, invalidSize, "a zero size without anchors to both edges");
        return;
    }
    if (layer && buffered && !layer->acknowledged) {
        state.error(layer->resource, invalidSurfaceState, "a buffer was committed before the first configure was acknowledged");
        return;
    }

    if (surface->pendingInput)
        surface->input = *surface->pendingInput;
    surface->pendingInput.reset();
    surface->hasBuffer = buffered;
    Commit commit;
    commit.attached = std::move(surface->pendingBuffer);
    surface->pendingBuffer.reset();
    commit.hasBuffer = buffered;
    commit.inputRegion = surface->input;
    if (surface->viewport)
        commit.destination = surface->viewport->destination;
    if (surface->roleIndex < 0)
        return;
    LayerSurface& record = state.record.surfaces[static_cast<std::size_t>(surface->roleIndex)];
    if (!record.acks.empty())
        commit.lastAck = record.acks.back();
    commit.configuresSent = record.configures.size();
    if (layer)
        commit.layer = layer->pending;
    record.commits.push_back(std::move(commit));

    // The initial commit, without a buffer, asks for the first configure; zero means the
    // output's extent, which the anchors span.
    if (layer && record.configures.empty() && !buffered) {
        const OutputGlobal* output = state.outputOf(*layer);
        const uint32_t width = layer->pending.width ? layer->pending.width
                                                    : static_cast<uint32_t>(output ? output->width : 1920);
        const uint32_t height = layer->pending.height ? layer->pending.height
                                                      : static_cast<uint32_t>(output ? output->height : 1080);
        state.sendConfigure(*layer, width, height);
    }
}

void surfaceSetBufferTransform(wl_client*, wl_resource*, int32_t) {}
void surfaceSetBufferScale(wl_client*, wl_resource*, int32_t) {}
void surfaceDamageBuffer(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}
void surfaceOffset(wl_client*, wl_resource*, int32_t, int32_t) {}

const struct wl_surface_interface surfaceRequests = { surfaceDestroy, surfaceAttach, surfaceDamage, surfaceFrame,
    surfaceSetOpaqueRegion, surfaceSetInputRegion, surfaceCommit, surfaceSetBufferTransform, surfaceSetBufferScale,
    surfaceDamageBuffer, surfaceOffset };

void surfaceGone(wl_resource* resource)
{
    auto* surface = data<SurfaceObject>(resource);
    if (surface->role)
        surface->role->surface = nullptr;
    if (surface->viewport)
        surface->viewport->surface = nullptr;
    delete surface;
}

// wl_compositor
void createSurface(wl_client* client, wl_resource* resource, uint32_t id)
{
    wl_resource* made = wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(resource), id);
    if (!made) {
        wl_resource_post_no_memory(resource);
        return;
    }
    auto* surface = new SurfaceObject;
    surface->state = data<State>(resource);
    surface->resource = made;
    wl_resource_set_implementation(made, &surfaceRequests, surface, surfaceGone);
}

void createRegion(wl_client* client, wl_resource* resource, uint32_t id)
{
    wl_resource* made = wl_resource_create(client, &wl_region_interface, 1, id);
    if (!made) {
        wl_resource_post_no_memory(resource);
        return;
    }
    wl_resource_set_implementation(made, &regionRequests, new RegionObject, deleteData<RegionObject>);
}

const struct wl_compositor_interface compositorRequests = { createSurface, createRegion };

// wp_viewporter, wp_viewport
void viewportSetSource(wl_client*, wl_resource*, wl_fixed_t, wl_fixed_t, wl_fixed_t, wl_fixed_t) {}

void viewportSetDestination(wl_client*, wl_resource* resource, int32_t width, int32_t height)
{
    auto* viewport = data<ViewportObject>(resource);
    if (!viewport->surface) {
        viewport->state->error(resource, WP_VIEWPORT_ERROR_NO_SURFACE, "the wl_surface is gone");
        return;
    }
    if (width == -1 && height == -1)
        viewport->destination.reset();
    else if (width > 0 && height > 0)
        viewport->destination = std::make_pair(width, height);
    else
        viewport->state->error(resource, WP_VIEWPORT_ERROR_BAD_VALUE, "a destination that is not positive");
}

const struct wp_viewport_interface viewportRequests = { destroyResource, viewportSetSource, viewportSetDestination };

void viewportGone(wl_resource* resource)
{
    auto* viewport = data<ViewportObject>(resource);
    if (viewport->surface)
        viewport->surface->viewport = nullptr;
    delete viewport;
}

void getViewport(wl_client* client, wl_resource* resource, uint32_t id, wl_resource* surfaceResource)
{
    auto* surface = data<SurfaceObject>(surfaceResource);
    if (surface->viewport) {
        surface->state->error(resource, WP_VIEWPORTER_ERROR_VIEWPORT_EXISTS, "the surface has a viewport");
        return;
    }
    wl_resource* made = wl_resource_create(client, &wp_viewport_interface, 1, id);
    if (!made) {
        wl_resource_post_no_memory(resource);
        return;
    }
    auto* viewport = new ViewportObject;
    viewport->state = surface->state;
    viewport->surface = surface;
    surface->viewport = viewport;
    wl_resource_set_implementation(made, &viewportRequests, viewport, viewportGone);
}

const struct wp_viewporter_interface viewporterRequests = { destroyResource, getViewport };

// wp_single_pixel_buffer_manager_v1
void createSinglePixelBuffer(
    wl_client* client, wl_resource* resource, uint32_t id, uint32_t r, uint32_t g, uint32_t b, uint32_t a)
{
    wl_resource* made = wl_resource_create(client, &wl_buffer_interface, 1, id);
    if (!made) {
        wl_resource_post_no_memory(resource);
        return;
    }
    wl_resource_set_implementation(made, &singlePixelBufferRequests, new std::array<uint32_t, 4> { r, g, b, a },
        deleteData<std::array<uint32_t, 4>>);
}

const struct wp_single_pixel_buffer_manager_v1_interface singlePixelRequests
    = { destroyResource, createSinglePixelBuffer };

// zwlr_layer_surface_v1
LayerObject* liveLayer(wl_resource* resource)
{
    auto* layer = data<LayerObject>(resource);
    return layer->closed ? nullptr : layer;
}

void layerSetSize(wl_client*, wl_resource* resource, uint32_t width, uint32_t height)
{
    if (LayerObject* layer = liveLayer(resource)) {
        layer->pending.width = width;
        layer->pending.height = height;
    }
}

// A uint field of the state, where values above `highest` are a protocol error.
void setChecked(wl_resource* resource, uint32_t LayerState::*field, uint32_t value, uint32_t highest, uint32_t code,
    const char* wrong)
{
    LayerObject* layer = liveLayer(resource);
    if (layer && value > highest)
        layer->state->error(resource, code, wrong);
    else if (layer)
        layer->pending.*field = value;
}

void layerSetAnchor(wl_client*, wl_resource* resource, uint32_t anchor)
{
    setChecked(resource, &LayerState::anchor, anchor, 15, invalidAnchor, "an anchor beyond the four edges");
}

void layerSetExclusiveZone(wl_client*, wl_resource* resource, int32_t zone)
{
    if (LayerObject* layer = liveLayer(resource))
        layer->pending.exclusiveZone = zone;
}

void layerSetMargin(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}

void layerSetKeyboardInteractivity(wl_client*, wl_resource* resource, uint32_t interactivity)
{
    setChecked(resource, &LayerState::keyboardInteractivity, interactivity, 2, invalidKeyboardInteractivity,
        "an unknown keyboard interactivity");
}

void layerGetPopup(wl_client*, wl_resource* resource, wl_resource*)
{
    data<LayerObject>(resource)->state->misuse("the overlay asked for a popup");
}

// As wlroots: the serial must be one sent and not yet acknowledged; older ones are dropped.
void layerAckConfigure(wl_client*, wl_resource* resource, uint32_t serial)
{
    LayerObject* layer = liveLayer(resource);
    if (!layer)
        return;
    const auto found = std::find(layer->unacknowledged.begin(), layer->unacknowledged.end(), serial);
    if (found == layer->unacknowledged.end()) {
        layer->state->error(resource, invalidSurfaceState, "wrong configure serial " + std::to_string(serial));
        return;
    }
    layer->unacknowledged.erase(layer->unacknowledged.begin(), found + 1);
    layer->acknowledged = true;
    layer->state->recordOf(*layer).acks.push_back(serial);
}

void layerDestroy(wl_client*, wl_resource* resource)
{
    auto* layer = data<LayerObject>(resource);
    layer->state->recordOf(*layer).layerDestroyed = true;
    wl_resource_destroy(resource);
}

void layerSetLayer(wl_client*, wl_resource* resource, uint32_t layer)
{
    setChecked(resource, &LayerState::layer, layer, WaylandLayerShell::overlay, shellInvalidLayer, "an unknown layer");
}

const LayerSurfaceRequests layerSurfaceRequests = { layerSetSize, layerSetAnchor, layerSetExclusiveZone,
    layerSetMargin, layerSetKeyboardInteractivity, layerGetPopup, layerAckConfigure, layerDestroy, layerSetLayer };

void layerGone(wl_resource* resource)
{
    auto* layer = data<LayerObject>(resource);
    if (layer->surface)
        layer->surface->role = nullptr;
    layer->state->layers[static_cast<std::size_t>(layer->index)] = nullptr;
    delete layer;
}

// zwlr_layer_shell_v1
void getLayerSurface(wl_client* client, wl_resource* resource, uint32_t id, wl_resource* surfaceResource,
    wl_resource* outputResource, uint32_t layerValue, const char* nameSpace)
{
    State& state = *data<State>(resource);
    auto* surface = data<SurfaceObject>(surfaceResource);
    if (surface->roleIndex >= 0) {
        state.error(resource, shellRoleError, "the wl_surface has a role already");
        return;
    }
    if (surface->hasBuffer) {
        state.error(resource, shellAlreadyConstructed, "the wl_surface has a buffer already");
        return;
    }
    if (layerValue > WaylandLayerShell::overlay) {
        state.error(resource, shellInvalidLayer, "an unknown layer");
        return;
    }
    wl_resource* made = wl_resource_create(client, &zwlr_layer_surface_v1_interface, wl_resource_get_version(resource), id);
    if (!made) {
        wl_resource_post_no_memory(resource);
        return;
    }
    auto* layer = new LayerObject;
    layer->state = &state;
    layer->resource = made;
    layer->surface = surface;
    layer->index = static_cast<int>(state.record.surfaces.size());
    layer->pending.layer = layerValue;
    surface->role = layer;
    surface->roleIndex = layer->index;
    LayerSurface record;
    record.output = outputResource ? data<OutputBinding>(outputResource)->index : -1;
    record.nameSpace = nameSpace;
    record.created = layer->pending;
    state.record.surfaces.push_back(std::move(record));
    state.layers.push_back(layer);
    wl_resource_set_implementation(made, &layerSurfaceRequests, layer, layerGone);
}

const LayerShellRequests layerShellRequests = { getLayerSurface, destroyResource };

// wl_output
const struct wl_output_interface outputRequests = { destroyResource };

void outputBindingGone(wl_resource* resource)
{
    auto* binding = data<OutputBinding>(resource);
    --binding->state->record.outputBindings[static_cast<std::size_t>(binding->index)];
    delete binding;
}

void bindOutput(wl_client* client, void* global, uint32_t version, uint32_t id)
{
    const auto* output = static_cast<const OutputGlobal*>(global);
    wl_resource* made = wl_resource_create(client, &wl_output_interface, static_cast<int>(std::min(version, 4u)), id);
    if (!made) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(
        made, &outputRequests, new OutputBinding { output->state, output->index }, outputBindingGone);
    ++output->state->record.outputBindings[static_cast<std::size_t>(output->index)];
    const std::string model = "Output " + std::to_string(output->index);
    wl_output_send_geometry(made, 0, 0, 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN, "Solvane", model.c_str(),
        WL_OUTPUT_TRANSFORM_NORMAL);
    wl_output_send_mode(made, WL_OUTPUT_MODE_CURRENT, output->width, output->height, 60000);
    if (wl_resource_get_version(made) >= WL_OUTPUT_SCALE_SINCE_VERSION)
        wl_output_send_scale(made, 1);
    if (wl_resource_get_version(made) >= WL_OUTPUT_NAME_SINCE_VERSION)
        wl_output_send_name(made, ("FAKE-" + std::to_string(output->index)).c_str());
    if (wl_resource_get_version(made) >= WL_OUTPUT_DONE_SINCE_VERSION)
        wl_output_send_done(made);
}

// The globals with one kind of object each: the bound object's user data is the state.
template <const wl_interface* interface, auto requests>
void bindPlain(wl_client* client, void* state, uint32_t version, uint32_t id)
{
    wl_resource* made = wl_resource_create(client, interface, static_cast<int>(version), id);
    if (!made) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(made, requests, state, nullptr);
}

void logRequest(void* data, wl_protocol_logger_type direction, const wl_protocol_logger_message* message)
{
    auto* state = static_cast<State*>(data);
    const std::string interface = wl_resource_get_class(message->resource);
    if (direction == WL_PROTOCOL_LOGGER_REQUEST && interface != "wl_display")
        state->record.requests.push_back(interface + "." + message->message->name);
}

} // namespace

std::vector<const LayerSurface*> Record::alive() const
{
    std::vector<const LayerSurface*> result;
    for (const LayerSurface& surface : surfaces)
        if (!surface.layerDestroyed)
            result.push_back(&surface);
    return result;
}

std::size_t Record::count(const std::string& request) const
{
    return static_cast<std::size_t>(std::count(requests.begin(), requests.end(), request));
}

FakeCompositor::FakeCompositor(Config config)
    : m_state(std::make_unique<State>())
{
    State& state = *m_state;
    state.holdFrames = config.holdFrames;
    state.display = wl_display_create();
    state.loop = wl_display_get_event_loop(state.display);
    state.logger = wl_display_add_protocol_logger(state.display, logRequest, &state);

    char directory[] = "/tmp/solvane-fake-wayland-XXXXXX";
    if (!mkdtemp(directory))
        throw std::runtime_error("no directory for the socket");
    m_directory = directory;
    m_socketPath = m_directory + "/wayland-0";
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (listening < 0 || ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
        || listen(listening, 8) != 0 || wl_display_add_socket_fd(state.display, listening) != 0)
        throw std::runtime_error("no listening socket at " + m_socketPath);

    wl_global_create(state.display, &wl_compositor_interface, 4, &state,
        bindPlain<&wl_compositor_interface, &compositorRequests>);
    if (config.shm && wl_display_init_shm(state.display) != 0)
        throw std::runtime_error("no wl_shm");
    if (config.viewporter)
        wl_global_create(state.display, &wp_viewporter_interface, 1, &state,
            bindPlain<&wp_viewporter_interface, &viewporterRequests>);
    if (config.singlePixel)
        wl_global_create(state.display, &wp_single_pixel_buffer_manager_v1_interface, 1, &state,
            bindPlain<&wp_single_pixel_buffer_manager_v1_interface, &singlePixelRequests>);
    if (config.layerShell)
        wl_global_create(state.display, &zwlr_layer_shell_v1_interface, static_cast<int>(WaylandLayerShell::version),
            &state, bindPlain<&zwlr_layer_shell_v1_interface, &layerShellRequests>);

    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state.wake = wl_event_loop_add_fd(state.loop, m_wakeFd, WL_EVENT_READABLE, &FakeCompositor::wake, this);
    m_thread = std::thread([this] { run(); });
}

FakeCompositor::~FakeCompositor()
{
    post([this] { m_state->stop = true; });
    m_thread.join();
    wl_display_destroy_clients(m_state->display);
    wl_event_source_remove(m_state->wake);
    wl_protocol_logger_destroy(m_state->logger);
    wl_display_destroy(m_state->display);
    ::close(m_wakeFd);
    unlink(m_socketPath.c_str());
    rmdir(m_directory.c_str());
}

void FakeCompositor::post(std::function<void()> work)
{
    {
        const std::lock_guard lock(m_mutex);
        m_work.push_back(std::move(work));
    }
    const uint64_t one = 1;
    if (write(m_wakeFd, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one)))
        std::abort();
}

int FakeCompositor::wake(int fd, uint32_t, void* data)
{
    auto* self = static_cast<FakeCompositor*>(data);
    uint64_t count = 0;
    (void)read(fd, &count, sizeof(count));
    std::deque<std::function<void()>> work;
    {
        const std::lock_guard lock(self->m_mutex);
        work.swap(self->m_work);
    }
    for (std::function<void()>& each : work)
        each();
    return 0;
}

void FakeCompositor::run()
{
    while (!m_state->stop) {
        wl_display_flush_clients(m_state->display);
        wl_event_loop_dispatch(m_state->loop, -1);
    }
    wl_display_flush_clients(m_state->display);
}

int FakeCompositor::addOutput(int32_t width, int32_t height)
{
    return call([this, width, height] {
        State& state = *m_state;
        OutputGlobal& output = state.outputs.emplace_back();
        output.state = &state;
        output.index = static_cast<int>(state.outputs.size() - 1);
        output.width = width;
        output.height = height;
        state.record.outputBindings.push_back(0);
        output.global = wl_global_create(state.display, &wl_output_interface, 4, &output, bindOutput);
        return output.index;
    });
}

void FakeCompositor::removeOutput(int output)
{
    call([this, output] {
        State& state = *m_state;
        for (LayerObject* layer : state.layers) {
            if (layer && !layer->closed && state.recordOf(*layer).output == output)
                state.sendClosed(*layer);
        }
        // Withdrawn, not destroyed: clients may still bind it until they have seen the removal.
        wl_global_remove(state.outputs[static_cast<std::size_t>(output)].global);
    });
}

uint32_t FakeCompositor::configure(int surface, uint32_t width, uint32_t height)
{
    return call([this, surface, width, height]() -> uint32_t {
        State& state = *m_state;
        LayerObject* layer = state.layers.at(static_cast<std::size_t>(surface));
        if (!layer || layer->closed) {
            state.misuse("the test configured a surface that is gone");
            return 0;
        }
        return state.sendConfigure(*layer, width, height);
    });
}

void FakeCompositor::close(int surface)
{
    call([this, surface] {
        State& state = *m_state;
        LayerObject* layer = state.layers.at(static_cast<std::size_t>(surface));
        if (!layer || layer->closed) {
            state.misuse("the test closed a surface that is gone");
            return;
        }
        state.sendClosed(*layer);
    });
}

int FakeCompositor::releaseFrames()
{
    return call([this] {
        State& state = *m_state;
        const std::vector<wl_resource*> held = std::move(state.heldFrames);
        state.heldFrames.clear();
        for (wl_resource* callback : held) {
            wl_callback_send_done(callback, 0);
            wl_resource_destroy(callback);
        }
        return static_cast<int>(held.size());
    });
}

Record FakeCompositor::record()
{
    return call([this] { return m_state->record; });
}

} // namespace FakeWayland
