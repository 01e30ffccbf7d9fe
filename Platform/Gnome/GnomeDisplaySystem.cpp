#include "Platform/Gnome/GnomeDisplaySystem.h"

#include "Platform/Core/Log.h"
#include "Platform/Gnome/GnomeBus.h"
#include "Platform/Gnome/PipeWireFrameStream.h"
#include "Platform/Gnome/RemoteDesktopSession.h"
#include "Platform/Gnome/ScreenCastSession.h"
#include "Platform/Desktop/DisplayIdentity.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <map>
#include <set>
#include <thread>

namespace {

constexpr const char* kLog = "Displays";
constexpr const char* kService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";
constexpr int kVirtualAppearMs = 5000;
constexpr uint32_t kApplyTemporarily = 1;
// How the compositor names the monitors it makes itself.
constexpr const char* kCompositorVendor = "MetaVendor";
constexpr const char* kRemoteMonitorProduct = "Virtual remote monitor";  // a RecordVirtual stream's
constexpr const char* kHeadlessMonitorProduct = "MetaVirtualMonitor";    // --virtual-monitor

uint32_t nameHash(const std::string& text) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

// The compositor's quarter turns and flips as RandR rotation bits.
uint16_t rotationFor(uint32_t transform) {
    static const uint16_t turns[4] = {1, 2, 4, 8};
    return static_cast<uint16_t>(turns[transform % 4] | (transform >= 4 ? 16 : 0));
}

uint32_t transformFor(uint16_t rotation) {
    uint32_t turn = 0;
    if (rotation & 2) turn = 1;
    if (rotation & 4) turn = 2;
    if (rotation & 8) turn = 3;
    return turn + ((rotation & 16) ? 4 : 0);
}

// EDID's packing of a three-letter maker code; 0 for anything else.
uint32_t packedVendor(const std::string& letters) {
    if (letters.size() != 3) return 0;
    uint32_t packed = 0;
    for (char c : letters) {
        if (c < 'A' || c > 'Z') return 0;
        packed = (packed << 5) | static_cast<uint32_t>(c - 'A' + 1);
    }
    return packed;
}

uint32_t numberIn(const std::string& text) {
    if (text.empty()) return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, text.rfind("0x", 0) == 0 ? 16 : 10);
    return end && *end == '\0' ? static_cast<uint32_t>(value) : nameHash(text);
}

const MutterDisplayState::LogicalMonitor* logicalShowing(const MutterDisplayState& state, const std::string& connector) {
    for (const auto& logical : state.logicalMonitors) {
        if (std::find(logical.connectors.begin(), logical.connectors.end(), connector) != logical.connectors.end()) {
            return &logical;
        }
    }
    return nullptr;
}

}  // namespace

struct GnomeDisplaySystem::Virtual {
    DisplayID id = 0;
    std::string connector;
    VirtualDisplaySpec spec;
    // The recording belongs to a remote-desktop session of its own, the one pointer motion onto the
    // monitor goes through (absolute positions are relative to a stream of the session that sends them).
    std::shared_ptr<RemoteDesktopSession> remote;
    std::unique_ptr<ScreenCastSession> session;
    std::string stream;
    std::shared_ptr<GnomeVirtualMonitors::Feed> feed = std::make_shared<GnomeVirtualMonitors::Feed>();
    std::unique_ptr<PipeWireFrameStream> frames;

    // Ends the recording (and with it the monitor); its capture streams end too.
    void end(GnomeVirtualMonitors& feeds, GnomeVirtualMonitors::Feed::End why) {
        if (!connector.empty()) feeds.remove(connector);
        frames.reset();
        feed->end(std::move(why));
        if (remote) remote->stop();  // stops the tied recording with it
        if (session) session->stop();
    }
};

GnomeDisplaySystem::GnomeDisplaySystem(std::shared_ptr<GnomeBus> bus, GnomeDesktop desktop, Options options)
    : bus_(std::move(bus)), desktop_(std::move(desktop)), options_(options) {}

GnomeDisplaySystem::~GnomeDisplaySystem() {
    std::vector<std::unique_ptr<Virtual>> virtuals;
    {
        std::lock_guard<std::mutex> guard(lock_);
        virtuals.swap(virtuals_);
    }
    for (auto& display : virtuals) display->end(*feeds_, {"the display system closed", true});
}

std::unique_ptr<GnomeDisplaySystem> GnomeDisplaySystem::create(const GnomeDesktop& desktop, std::string* error,
                                                               Options options) {
    std::shared_ptr<GnomeBus> bus = GnomeBus::connect(desktop.busAddress, error);
    if (!bus) return nullptr;
    std::unique_ptr<GnomeDisplaySystem> system(new GnomeDisplaySystem(bus, desktop, options));
    if (!system->state()) {
        if (error) *error = "the compositor's display configuration cannot be read";
        return nullptr;
    }
    return system;
}

DisplayID GnomeDisplaySystem::idFor(const std::string& connector) { return nameHash("connector:" + connector); }

std::optional<MutterDisplayState> GnomeDisplaySystem::state() {
    std::string error;
    std::optional<MutterDisplayState> current = MutterDisplayState::read(*bus_, &error);
    if (!current) Log::error(kLog, error);
    return current;
}

std::vector<GnomeDisplaySystem::OwnMonitor> GnomeDisplaySystem::ownMonitors() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<OwnMonitor> own;
    for (const auto& display : virtuals_) own.push_back(OwnMonitor{display->connector, display->spec});
    return own;
}

bool GnomeDisplaySystem::connectionLost() const { return bus_->closed(); }

std::vector<DisplayDescription> GnomeDisplaySystem::listing(const MutterDisplayState& state) {
    return describe(state, ownMonitors(), options_);
}

std::vector<DisplayDescription> GnomeDisplaySystem::describe(const MutterDisplayState& state,
                                                             const std::vector<OwnMonitor>& own, const Options& options) {
    std::vector<DisplayDescription> displays;
    DisplayID primary = 0;
    for (const auto& monitor : state.monitors) {
        DisplayDescription display;
        display.id = idFor(monitor.connector);
        display.connector = monitor.connector;
        display.screenName = monitor.connector;
        const auto ours = std::find_if(own.begin(), own.end(), [&](const OwnMonitor& o) { return o.connector == monitor.connector; });
        if (ours != own.end()) {
            display.connector = DisplayIdentity::ownName(ours->spec.serial);
            DisplayIdentity::describe(display, std::nullopt);
            display.productName = ours->spec.name;
        } else if (options.remoteMonitorsAreOwn && monitor.vendor == kCompositorVendor &&
                   monitor.product == kRemoteMonitorProduct) {
            // Named after the compositor's serial for it, which stays while the monitor exists.
            display.connector = DisplayIdentity::ownName(numberIn(monitor.serial));
            DisplayIdentity::describe(display, std::nullopt);
            display.productName = monitor.product;
        } else {
            EdidInfo identity;
            identity.vendor = packedVendor(monitor.vendor);
            identity.vendorLetters = monitor.vendor;
            identity.product = numberIn(monitor.product);
            identity.serial = numberIn(monitor.serial);
            identity.name = monitor.displayName;
            DisplayIdentity::describe(display, identity);
            // The compositor's own virtual monitors (its headless and remote ones) are no screen in a room.
            if (monitor.vendor == kCompositorVendor) {
                display.physical = options.headlessMonitorsArePhysical && monitor.product == kHeadlessMonitorProduct;
            }
        }
        display.builtIn = display.builtIn || monitor.builtin;
        if (const auto* mode = monitor.currentMode()) {
            display.pixelWidth = mode->width;
            display.pixelHeight = mode->height;
            display.refreshHz = mode->refreshRate;
        }
        if (const auto* logical = logicalShowing(state, monitor.connector)) {
            display.active = true;
            display.rootBounds = DisplayRect{logical->x, logical->y, logical->width, logical->height};
            display.rotation = rotationFor(logical->transform);
            if (logical->primary) primary = display.id;
        }
        displays.push_back(std::move(display));
    }
    DisplayIdentity::markMainAndMirrored(displays, primary);
    return displays;
}

std::optional<std::vector<DisplayDescription>> GnomeDisplaySystem::connectedDisplays() {
    const std::optional<MutterDisplayState> current = state();
    if (!current) return std::nullopt;
    return listing(*current);
}

std::optional<std::vector<DisplayDescription>> GnomeDisplaySystem::activeDisplays() {
    std::optional<std::vector<DisplayDescription>> all = connectedDisplays();
    if (!all) return std::nullopt;
    std::vector<DisplayDescription> active;
    for (auto& display : *all) {
        if (display.active) active.push_back(std::move(display));
    }
    // Ours last, as every backend lists them.
    std::stable_partition(active.begin(), active.end(), [](const DisplayDescription& d) { return !d.hasOwnIdentity(); });
    return active;
}

std::optional<DisplayDescription> GnomeDisplaySystem::display(DisplayID id) {
    std::optional<std::vector<DisplayDescription>> all = connectedDisplays();
    if (!all) return std::nullopt;
    for (auto& display : *all) {
        if (display.id == id) return std::move(display);
    }
    return std::nullopt;
}

std::vector<DisplayMode> GnomeDisplaySystem::modes(DisplayID id) {
    const std::optional<MutterDisplayState> current = state();
    std::vector<DisplayMode> out;
    if (!current) return out;
    for (const auto& monitor : current->monitors) {
        if (idFor(monitor.connector) != id) continue;
        for (const auto& mode : monitor.modes) {
            out.push_back(DisplayMode{nameHash(mode.id), mode.width, mode.height, mode.refreshRate, mode.preferred});
        }
    }
    return out;
}

std::optional<OutputState> GnomeDisplaySystem::outputState(DisplayID id) {
    const std::optional<MutterDisplayState> current = state();
    if (!current) return std::nullopt;
    const std::vector<DisplayDescription> displays = listing(*current);
    for (const auto& display : displays) {
        if (display.id != id || !display.active) continue;
        const auto* monitor = current->monitor(display.screenName);
        const auto* mode = monitor ? monitor->currentMode() : nullptr;
        if (!mode) return std::nullopt;
        return OutputState{display.id, display.connector, display.uuid, display.bounds.x, display.bounds.y,
                           nameHash(mode->id), mode->width, mode->height, mode->refreshRate, display.rotation, display.main};
    }
    return std::nullopt;
}

DisplayStatus GnomeDisplaySystem::apply(const DisplayConfiguration& configuration) {
    const std::optional<MutterDisplayState> current = state();
    if (!current) return DisplayStatus::failure(DisplayFault::unavailable, 0, "display configuration unreadable");
    // What each monitor shows after the change, in desktop coordinates.
    struct Placement {
        bool enabled = false;
        int x = 0, y = 0;
        double scale = 1;
        uint32_t transform = 0;
        bool primary = false;
        std::string mode;
    };
    std::map<std::string, Placement> placements;
    int originX = 0, originY = 0;  // desktop position of the main display (global (0,0))
    const std::vector<DisplayDescription> before = listing(*current);
    for (const auto& display : before) {
        if (display.main) {
            originX = display.rootBounds.x;
            originY = display.rootBounds.y;
        }
    }
    std::map<DisplayID, std::string> connectors;
    for (const auto& monitor : current->monitors) {
        connectors[idFor(monitor.connector)] = monitor.connector;
        Placement placement;
        if (const auto* logical = logicalShowing(*current, monitor.connector)) {
            placement.enabled = true;
            placement.x = logical->x;
            placement.y = logical->y;
            placement.scale = logical->scale;
            placement.transform = logical->transform;
            placement.primary = logical->primary;
        }
        if (const auto* mode = monitor.currentMode()) placement.mode = mode->id;
        placements[monitor.connector] = placement;
    }
    auto modeNamed = [&](const std::string& connector, uint32_t modeID, int width, int height, double refresh) -> std::string {
        const auto* monitor = current->monitor(connector);
        if (!monitor) return {};
        for (const auto& mode : monitor->modes) {
            if (nameHash(mode.id) == modeID) return mode.id;
        }
        for (const auto& mode : monitor->modes) {
            if (mode.width == width && mode.height == height && std::fabs(mode.refreshRate - refresh) < 0.5) return mode.id;
        }
        return {};
    };
    for (const auto& step : configuration.steps()) {
        const auto found = connectors.find(step.id);
        if (found == connectors.end()) return DisplayStatus::failure(DisplayFault::unknownDisplay);
        Placement& placement = placements[found->second];
        switch (step.kind) {
            case DisplayConfiguration::Kind::moveOrigin:
                placement.x = step.x + originX;
                placement.y = step.y + originY;
                break;
            case DisplayConfiguration::Kind::setMode: {
                const std::string mode = modeNamed(found->second, step.modeID, 0, 0, 0);
                if (mode.empty()) return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "mode not offered");
                placement.mode = mode;
                break;
            }
            case DisplayConfiguration::Kind::disable:
                placement.enabled = false;
                placement.primary = false;
                break;
            case DisplayConfiguration::Kind::enable: {
                const std::string mode = modeNamed(found->second, step.state.modeID, step.state.modeWidth,
                                                   step.state.modeHeight, step.state.refreshHz);
                if (mode.empty()) return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "mode not offered");
                placement.enabled = true;
                placement.mode = mode;
                placement.x = step.state.x + originX;
                placement.y = step.state.y + originY;
                placement.transform = transformFor(step.state.rotation);
                if (step.state.main) {
                    for (auto& [name, other] : placements) other.primary = false;
                    placement.primary = true;
                }
                break;
            }
            case DisplayConfiguration::Kind::setMain:
                for (auto& [name, other] : placements) other.primary = false;
                placement.primary = true;
                break;
        }
    }
    // The compositor wants the arrangement's top-left corner at its origin and exactly one primary.
    int minX = INT_MAX, minY = INT_MAX;
    bool anyPrimary = false;
    for (const auto& [name, placement] : placements) {
        if (!placement.enabled) continue;
        minX = std::min(minX, placement.x);
        minY = std::min(minY, placement.y);
        anyPrimary = anyPrimary || placement.primary;
    }
    if (minX == INT_MAX) return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "no display would stay on");
    GVariantBuilder logicals;
    g_variant_builder_init(&logicals, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
    for (const auto& monitor : current->monitors) {
        const Placement& placement = placements[monitor.connector];
        if (!placement.enabled) continue;
        bool primary = placement.primary;
        if (!anyPrimary) {
            primary = anyPrimary = true;  // the first one left on
        }
        GVariantBuilder shown;
        g_variant_builder_init(&shown, G_VARIANT_TYPE("a(ssa{sv})"));
        g_variant_builder_add(&shown, "(ss@a{sv})", monitor.connector.c_str(), placement.mode.c_str(),
                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
        g_variant_builder_add(&logicals, "(iiduba(ssa{sv}))", placement.x - minX, placement.y - minY, placement.scale,
                              placement.transform, primary, &shown);
    }
    std::string error;
    GVariant* reply = bus_->call(kService, kPath, kService, "ApplyMonitorsConfig",
                                 g_variant_new("(uua(iiduba(ssa{sv}))@a{sv})", current->serial, kApplyTemporarily,
                                               &logicals, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                 nullptr, &error);
    if (!reply) {
        Log::error(kLog, "arrangement refused: " + error);
        return DisplayStatus::failure(DisplayFault::refused, 0, error);
    }
    g_variant_unref(reply);
    return DisplayStatus::success();
}

std::optional<DisplayID> GnomeDisplaySystem::createVirtualDisplay(const VirtualDisplaySpec& request) {
    const std::optional<MutterDisplayState> before = state();
    if (!before) return std::nullopt;
    std::set<std::string> existing;
    for (const auto& monitor : before->monitors) existing.insert(monitor.connector);

    auto display = std::make_unique<Virtual>();
    display->spec = request;
    std::string error;
    display->remote = RemoteDesktopSession::create(bus_, &error);
    if (!display->remote) {
        Log::error(kLog, "virtual display: " + error);
        return std::nullopt;
    }
    display->session = ScreenCastSession::create(bus_, display->remote->id(), &error);
    std::string& stream = display->stream;
    if (display->session) stream = display->session->recordVirtual(ScreenCastSession::Cursor::hidden, &error);
    if (stream.empty() || !display->remote->start(&error)) {
        Log::error(kLog, "virtual display: " + error);
        display->end(*feeds_, {error});
        return std::nullopt;
    }
    const std::optional<uint32_t> node = display->session->node(stream, kVirtualAppearMs);
    if (!node) {
        Log::error(kLog, "virtual display: the compositor published no stream");
        display->end(*feeds_, {"no stream"});
        return std::nullopt;
    }
    // The monitor exists while its stream is read, at the size the reader asks for.
    PipeWireFrameStream::Request reading;
    reading.socketPath = desktop_.resolvedPipewireSocket();
    reading.node = *node;
    reading.width = request.pixelWidth;
    reading.height = request.pixelHeight;
    reading.maxFrameRate = std::max(1, static_cast<int>(std::lround(request.refreshHz)));
    reading.exactSize = true;
    display->frames = PipeWireFrameStream::connect(
        reading, [feed = display->feed](const PipeWireFrameStream::Picture& picture) { feed->publish(picture); },
        nullptr,
        [feed = display->feed](const std::string& reason) {
            Log::error(kLog, "virtual display stream: " + reason);
            feed->end({reason});
        },
        &error);
    if (!display->frames) {
        Log::error(kLog, "virtual display: " + error);
        display->end(*feeds_, {error});
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVirtualAppearMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (const std::optional<MutterDisplayState> now = state()) {
            for (const auto& monitor : now->monitors) {
                if (existing.count(monitor.connector) || !logicalShowing(*now, monitor.connector)) continue;
                // It appears at a default size first and takes ours once the stream is set up.
                const auto* mode = monitor.currentMode();
                if (!mode || mode->width != request.pixelWidth || mode->height != request.pixelHeight) continue;
                display->connector = monitor.connector;
                display->id = idFor(monitor.connector);
                const DisplayID id = display->id;
                feeds_->add(display->connector, display->feed,
                            GnomeVirtualMonitors::PointerRoute{display->remote, display->stream});
                Log::info(kLog, "virtual display " + monitor.connector + " " + std::to_string(request.pixelWidth) + "x" +
                                    std::to_string(request.pixelHeight));
                std::lock_guard<std::mutex> guard(lock_);
                virtuals_.push_back(std::move(display));
                return id;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Log::error(kLog, "virtual display: no monitor appeared");
    display->end(*feeds_, {"no monitor appeared"});
    return std::nullopt;
}

DisplayStatus GnomeDisplaySystem::destroyVirtualDisplay(DisplayID id) {
    std::unique_ptr<Virtual> display;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto found = std::find_if(virtuals_.begin(), virtuals_.end(), [id](const auto& v) { return v->id == id; });
        if (found == virtuals_.end()) return DisplayStatus::failure(DisplayFault::unknownDisplay);
        display = std::move(*found);
        virtuals_.erase(found);
    }
    display->end(*feeds_, {"the virtual display was removed", true});
    // The compositor takes the monitor away once the recording ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kVirtualAppearMs);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::optional<MutterDisplayState> now = state();
        if (now && !now->monitor(display->connector)) return DisplayStatus::success();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return DisplayStatus::failure(DisplayFault::refused, 0, "the virtual monitor stayed");
}

std::unique_ptr<DisplayObservation> GnomeDisplaySystem::observe(DispatchQueuePtr queue,
                                                                std::function<void(const DisplayChangeEvent&)> handler) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    const unsigned subscription =
        bus_->subscribe(kService, kPath, kService, "MonitorsChanged", [queue, handler, alive](GVariant*) {
            queue->async([handler, alive] {
                if (alive->load()) handler(DisplayChangeEvent{DisplayChangeEvent::Kind::monitors, 0});
            });
        });
    return std::make_unique<DisplayObservation>([bus = bus_, subscription, alive] {
        alive->store(false);
        bus->unsubscribe(subscription);
    });
}
