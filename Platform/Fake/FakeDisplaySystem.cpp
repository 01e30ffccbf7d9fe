#include "Platform/Fake/FakeDisplaySystem.h"

#include "Platform/Desktop/DisplayIdentity.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

bool isQuarterTurn(uint16_t rotation)
{
    return (rotation & (2 | 8)) != 0;
}

const DisplayMode* findMode(const std::vector<DisplayMode>& modes, uint32_t id)
{
    for (const auto& m : modes) {
        if (m.id == id) return &m;
    }
    return nullptr;
}

// A recorded mode is found again by id, else by size and refresh (ids change when the server restarts).
const DisplayMode* findRecordedMode(const std::vector<DisplayMode>& modes, const OutputState& state)
{
    if (const DisplayMode* m = findMode(modes, state.modeID)) {
        if (state.modeWidth == 0 || (m->width == state.modeWidth && m->height == state.modeHeight)) return m;
    }
    const DisplayMode* best = nullptr;
    for (const auto& m : modes) {
        if (m.width != state.modeWidth || m.height != state.modeHeight) continue;
        if (!best || std::abs(m.refreshHz - state.refreshHz) < std::abs(best->refreshHz - state.refreshHz)) best = &m;
    }
    return best;
}

}  // namespace

FakeDisplaySystem::FakeDisplaySystem() = default;

FakeDisplaySystem::~FakeDisplaySystem() = default;

DisplayID FakeDisplaySystem::addOutput(Output output)
{
    std::lock_guard lock(mutex_);
    for (auto& m : output.modes) {
        if (m.id == 0) m.id = nextModeID_++;
    }
    if (output.modeID == 0 && !output.modes.empty()) output.modeID = output.modes.front().id;
    if (!output.connected) output.active = false;
    DisplayID id = nextOutputID_++;
    state_.outputs[id] = std::move(output);
    return id;
}

DisplayID FakeDisplaySystem::addOutput(const std::string& connector, int x, int y, int width, int height)
{
    Output output;
    output.connector = connector;
    output.modes.push_back(DisplayMode{0, width, height, 60.0, true});
    output.x = x;
    output.y = y;
    return addOutput(std::move(output));
}

void FakeDisplaySystem::setPrimary(DisplayID id)
{
    std::lock_guard lock(mutex_);
    state_.primary = id;
}

void FakeDisplaySystem::setConnected(DisplayID id, bool connected)
{
    std::lock_guard lock(mutex_);
    auto it = state_.outputs.find(id);
    if (it == state_.outputs.end()) return;
    it->second.connected = connected;
    if (!connected) it->second.active = false;
}

void FakeDisplaySystem::setEdid(DisplayID id, std::vector<uint8_t> edid)
{
    std::lock_guard lock(mutex_);
    auto it = state_.outputs.find(id);
    if (it != state_.outputs.end()) it->second.edid = std::move(edid);
}

void FakeDisplaySystem::setCrtcCount(int count)
{
    std::lock_guard lock(mutex_);
    crtcCount_ = count;
}

void FakeDisplaySystem::setMaxFramebuffer(int width, int height)
{
    std::lock_guard lock(mutex_);
    maxWidth_ = width;
    maxHeight_ = height;
}

void FakeDisplaySystem::setConnectionLost(bool lost)
{
    std::lock_guard lock(mutex_);
    connectionLost_ = lost;
}

bool FakeDisplaySystem::connectionLost() const
{
    std::lock_guard lock(mutex_);
    return connectionLost_;
}

void FakeDisplaySystem::failNextApply(DisplayStatus status, int stepIndex)
{
    std::lock_guard lock(mutex_);
    nextApplyFailure_ = std::move(status);
    nextApplyFailureStep_ = stepIndex;
}

void FakeDisplaySystem::failNextCreate()
{
    std::lock_guard lock(mutex_);
    failNextCreate_ = true;
}

int FakeDisplaySystem::applyCount() const
{
    std::lock_guard lock(mutex_);
    return applyCount_;
}

int FakeDisplaySystem::rollbackCount() const
{
    std::lock_guard lock(mutex_);
    return rollbackCount_;
}

int FakeDisplaySystem::createCount() const
{
    std::lock_guard lock(mutex_);
    return createCount_;
}

int FakeDisplaySystem::destroyCount() const
{
    std::lock_guard lock(mutex_);
    return destroyCount_;
}

int FakeDisplaySystem::grabDepth() const
{
    std::lock_guard lock(mutex_);
    return grabDepth_;
}

std::vector<DisplayDescription> FakeDisplaySystem::listLocked(bool includeInactive) const
{
    std::vector<DisplayDescription> list;
    for (const auto& [id, o] : state_.outputs) {
        if (!o.connected || (!o.active && !includeInactive)) continue;
        DisplayDescription d;
        d.id = id;
        d.connector = o.connector;
        d.screenName = o.connector;
        d.active = o.active;
        d.rotation = o.rotation;
        if (o.active) {
            if (const DisplayMode* m = findMode(o.modes, o.modeID)) {
                d.pixelWidth = m->width;
                d.pixelHeight = m->height;
                d.refreshHz = m->refreshHz;
                bool turn = isQuarterTurn(o.rotation);
                d.rootBounds = DisplayRect{o.x, o.y, turn ? m->height : m->width, turn ? m->width : m->height};
            }
        }
        std::optional<EdidInfo> edid;
        if (!o.edid.empty()) edid = parseEdid(o.edid);
        DisplayIdentity::describe(d, edid);
        list.push_back(std::move(d));
    }
    for (const auto& v : state_.virtuals) {
        DisplayDescription d;
        d.id = v.id;
        d.connector = v.name;
        d.screenName = v.name;
        d.active = true;
        d.rootBounds = DisplayRect{v.x, v.y, v.width, v.height};
        d.pixelWidth = v.width;
        d.pixelHeight = v.height;
        d.refreshHz = v.refreshHz;
        DisplayIdentity::describe(d, std::nullopt);
        d.productName = v.productName;
        list.push_back(std::move(d));
    }
    DisplayIdentity::markMainAndMirrored(list, state_.primary);
    return list;
}

std::optional<std::vector<DisplayDescription>> FakeDisplaySystem::activeDisplays()
{
    std::lock_guard lock(mutex_);
    if (connectionLost_) return std::nullopt;
    return listLocked(false);
}

std::optional<std::vector<DisplayDescription>> FakeDisplaySystem::connectedDisplays()
{
    std::lock_guard lock(mutex_);
    if (connectionLost_) return std::nullopt;
    return listLocked(true);
}

std::optional<DisplayDescription> FakeDisplaySystem::display(DisplayID id)
{
    std::lock_guard lock(mutex_);
    if (connectionLost_) return std::nullopt;
    for (auto& d : listLocked(true)) {
        if (d.id == id) return d;
    }
    return std::nullopt;
}

std::vector<DisplayMode> FakeDisplaySystem::modes(DisplayID id)
{
    std::lock_guard lock(mutex_);
    if (connectionLost_) return {};
    for (const auto& v : state_.virtuals) {
        if (v.id == id) return v.modes;
    }
    auto it = state_.outputs.find(id);
    if (it == state_.outputs.end()) return {};
    return it->second.modes;
}

void FakeDisplaySystem::offerVirtualModes(bool offered)
{
    std::lock_guard lock(mutex_);
    offerVirtualModes_ = offered;
}

std::optional<OutputState> FakeDisplaySystem::outputState(DisplayID id)
{
    std::lock_guard lock(mutex_);
    if (connectionLost_) return std::nullopt;
    auto it = state_.outputs.find(id);
    if (it == state_.outputs.end() || !it->second.active) return std::nullopt;
    const DisplayMode* mode = findMode(it->second.modes, it->second.modeID);
    if (!mode) return std::nullopt;
    for (const auto& d : listLocked(false)) {
        if (d.id != id) continue;
        OutputState s;
        s.id = id;
        s.connector = d.connector;
        s.uuid = d.uuid;
        s.x = d.bounds.x;
        s.y = d.bounds.y;
        s.modeID = mode->id;
        s.modeWidth = mode->width;
        s.modeHeight = mode->height;
        s.refreshHz = mode->refreshHz;
        s.rotation = it->second.rotation;
        s.main = d.main;
        return s;
    }
    return std::nullopt;
}

DisplayStatus FakeDisplaySystem::validateLocked(const State& state) const
{
    int active = 0;
    for (const auto& [id, o] : state.outputs) active += o.active ? 1 : 0;
    if (active > crtcCount_) return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "no free CRTC");
    return DisplayStatus::success();
}

DisplayStatus FakeDisplaySystem::applyLocked(State& state, const DisplayConfiguration& configuration,
                                             bool& changedAny)
{
    // Work in global coordinates (main display at the origin), as the caller does.
    auto before = listLocked(false);
    int originX = 0;
    int originY = 0;
    DisplayID previousMain = 0;
    for (const auto& d : before) {
        if (d.main) {
            originX = d.rootBounds.x;
            originY = d.rootBounds.y;
            previousMain = d.id;
        }
    }
    bool mainChosen = false;
    for (auto& [id, o] : state.outputs) {
        o.x -= originX;
        o.y -= originY;
    }
    for (auto& v : state.virtuals) {
        v.x -= originX;
        v.y -= originY;
    }

    int index = 0;
    for (const auto& step : configuration.steps()) {
        if (nextApplyFailure_ && nextApplyFailureStep_ == index) {
            DisplayStatus failure = *nextApplyFailure_;
            nextApplyFailure_.reset();
            return failure;
        }
        ++index;
        auto out = state.outputs.find(step.id);
        Virtual* virt = nullptr;
        for (auto& v : state.virtuals) {
            if (v.id == step.id) virt = &v;
        }
        bool isOutput = out != state.outputs.end() && out->second.connected;
        bool isActive = (isOutput && out->second.active) || virt;
        switch (step.kind) {
        case DisplayConfiguration::Kind::moveOrigin:
            if (!isActive) return DisplayStatus::failure(DisplayFault::unknownDisplay);
            if (virt) {
                virt->x = step.x;
                virt->y = step.y;
            } else {
                out->second.x = step.x;
                out->second.y = step.y;
            }
            break;
        case DisplayConfiguration::Kind::setMode:
            if (virt) {
                const DisplayMode* mode = findMode(virt->modes, step.modeID);
                if (!mode) return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "mode not offered");
                virt->width = mode->width;
                virt->height = mode->height;
                virt->refreshHz = mode->refreshHz;
                break;
            }
            if (!isOutput || !out->second.active) return DisplayStatus::failure(DisplayFault::unknownDisplay);
            if (!findMode(out->second.modes, step.modeID))
                return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "mode not offered");
            out->second.modeID = step.modeID;
            break;
        case DisplayConfiguration::Kind::disable:
            if (!isOutput || !out->second.active) return DisplayStatus::failure(DisplayFault::unknownDisplay);
            out->second.active = false;
            if (state.primary == step.id) state.primary = 0;
            break;
        case DisplayConfiguration::Kind::enable: {
            if (!isOutput) return DisplayStatus::failure(DisplayFault::unknownDisplay);
            if (out->second.active) return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "already on");
            const DisplayMode* mode = findRecordedMode(out->second.modes, step.state);
            if (!mode) return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "recorded mode not offered");
            out->second.active = true;
            out->second.modeID = mode->id;
            out->second.x = step.state.x;
            out->second.y = step.state.y;
            out->second.rotation = step.state.rotation;
            if (step.state.main) state.primary = step.id;
            break;
        }
        case DisplayConfiguration::Kind::setMain:
            mainChosen = true;
            if (step.id != 0 && !isActive) return DisplayStatus::failure(DisplayFault::unknownDisplay);
            state.primary = step.id;
            break;
        }
        changedAny = true;
        DisplayStatus valid = validateLocked(state);
        if (!valid.ok()) return valid;
    }
    if (nextApplyFailure_ && nextApplyFailureStep_ >= index) {
        // A failure planned past the last step hits the final screen resize.
        DisplayStatus failure = *nextApplyFailure_;
        nextApplyFailure_.reset();
        return failure;
    }

    // As the RandR backend: the display now at the global origin becomes main (the previous main when
    // it is one of them), else the previous main while it stays on; it is made the primary.
    if (!mainChosen) {
        DisplayID atOrigin = 0;
        bool previousStaysOn = false;
        for (const auto& [id, o] : state.outputs) {
            if (!o.active) continue;
            if (id == previousMain) previousStaysOn = true;
            if (o.x == 0 && o.y == 0 && (atOrigin == 0 || id == previousMain)) atOrigin = id;
        }
        for (const auto& v : state.virtuals) {
            if (v.id == previousMain) previousStaysOn = true;
            if (v.x == 0 && v.y == 0 && (atOrigin == 0 || v.id == previousMain)) atOrigin = v.id;
        }
        DisplayID main = atOrigin != 0 ? atOrigin : (previousStaysOn ? previousMain : 0);
        if (main != 0) state.primary = main;
    }

    // Back to root coordinates: the arrangement's top-left corner becomes the root origin.
    int minX = INT_MAX;
    int minY = INT_MAX;
    int maxX = 0;
    int maxY = 0;
    bool any = false;
    auto extend = [&](int x, int y, int w, int h) {
        any = true;
        minX = std::min(minX, x);
        minY = std::min(minY, y);
        maxX = std::max(maxX, x + w);
        maxY = std::max(maxY, y + h);
    };
    for (const auto& [id, o] : state.outputs) {
        if (!o.active) continue;
        const DisplayMode* m = findMode(o.modes, o.modeID);
        bool turn = isQuarterTurn(o.rotation);
        if (m) extend(o.x, o.y, turn ? m->height : m->width, turn ? m->width : m->height);
    }
    for (const auto& v : state.virtuals) extend(v.x, v.y, v.width, v.height);
    if (!any) return DisplayStatus::success();
    if (maxX - minX > maxWidth_ || maxY - minY > maxHeight_)
        return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "framebuffer too large");
    for (auto& [id, o] : state.outputs) {
        o.x -= minX;
        o.y -= minY;
    }
    for (auto& v : state.virtuals) {
        v.x -= minX;
        v.y -= minY;
    }
    return DisplayStatus::success();
}

DisplayStatus FakeDisplaySystem::apply(const DisplayConfiguration& configuration)
{
    std::vector<DisplayChangeEvent> events;
    DisplayStatus result = DisplayStatus::success();
    {
        std::lock_guard lock(mutex_);
        if (connectionLost_) return DisplayStatus::failure(DisplayFault::unavailable);
        if (nextApplyFailure_ && nextApplyFailureStep_ < 0) {
            DisplayStatus failure = *nextApplyFailure_;
            nextApplyFailure_.reset();
            return failure;
        }
        ++grabDepth_;
        State working = state_;
        bool changedAny = false;
        result = applyLocked(working, configuration, changedAny);
        --grabDepth_;
        if (!result.ok()) {
            if (changedAny) ++rollbackCount_;
            return result;
        }
        state_ = std::move(working);
        ++applyCount_;
        events.push_back(DisplayChangeEvent{DisplayChangeEvent::Kind::screen, 0});
        for (const auto& step : configuration.steps()) {
            events.push_back(DisplayChangeEvent{DisplayChangeEvent::Kind::output, step.id});
        }
    }
    observers_.post(events);
    return result;
}

std::optional<DisplayID> FakeDisplaySystem::createVirtualDisplay(const VirtualDisplaySpec& request)
{
    DisplayID id = 0;
    {
        std::lock_guard lock(mutex_);
        if (connectionLost_ || request.pixelWidth <= 0 || request.pixelHeight <= 0) return std::nullopt;
        if (failNextCreate_) {
            failNextCreate_ = false;
            return std::nullopt;
        }
        std::string name = DisplayIdentity::ownName(request.serial);
        int right = 0;
        int bottom = 0;
        for (const auto& d : listLocked(false)) {
            right = std::max(right, d.rootBounds.right());
            bottom = std::max(bottom, d.rootBounds.bottom());
            if (d.connector == name) return std::nullopt;  // that serial is taken: the caller picks another
        }
        if (right + request.pixelWidth > maxWidth_ || request.pixelHeight > maxHeight_) return std::nullopt;
        Virtual v;
        v.id = id = nextVirtualID_++;
        v.name = name;
        v.productName = request.name;
        v.x = right;
        v.y = 0;
        v.width = request.pixelWidth;
        v.height = request.pixelHeight;
        v.refreshHz = request.refreshHz;
        v.modes.push_back(DisplayMode{nextModeID_++, v.width, v.height, v.refreshHz, true});
        for (const auto& m : offerVirtualModes_ ? request.modes : std::vector<VirtualDisplaySpec::Mode>{}) {
            v.modes.push_back(DisplayMode{nextModeID_++, m.pixelWidth, m.pixelHeight, m.refreshHz, false});
        }
        state_.virtuals.push_back(v);
        ++createCount_;
    }
    observers_.post({DisplayChangeEvent{DisplayChangeEvent::Kind::monitors, 0}});
    return id;
}

DisplayStatus FakeDisplaySystem::destroyVirtualDisplay(DisplayID id)
{
    {
        std::lock_guard lock(mutex_);
        if (connectionLost_) return DisplayStatus::failure(DisplayFault::unavailable);
        auto it = std::find_if(state_.virtuals.begin(), state_.virtuals.end(),
                               [id](const Virtual& v) { return v.id == id && !v.leftover; });
        if (it == state_.virtuals.end()) return DisplayStatus::failure(DisplayFault::unknownDisplay);
        state_.virtuals.erase(it);
        if (state_.primary == id) state_.primary = 0;
        ++destroyCount_;
    }
    observers_.post({DisplayChangeEvent{DisplayChangeEvent::Kind::monitors, 0}});
    return DisplayStatus::success();
}

DisplayID FakeDisplaySystem::addLeftoverVirtualDisplay(uint32_t serial, int width, int height)
{
    DisplayID id = 0;
    {
        std::lock_guard lock(mutex_);
        int right = 0;
        for (const auto& d : listLocked(false)) right = std::max(right, d.rootBounds.right());
        Virtual v;
        v.id = id = nextVirtualID_++;
        v.name = DisplayIdentity::ownName(serial);
        v.x = right;
        v.width = width;
        v.height = height;
        v.refreshHz = 60;
        v.leftover = true;
        state_.virtuals.push_back(v);
    }
    observers_.post({DisplayChangeEvent{DisplayChangeEvent::Kind::monitors, 0}});
    return id;
}

std::optional<std::vector<std::string>> FakeDisplaySystem::removeLeftoverVirtualDisplays()
{
    std::vector<std::string> removed;
    {
        std::lock_guard lock(mutex_);
        if (connectionLost_) return std::nullopt;
        for (const auto& v : state_.virtuals) {
            if (!v.leftover) continue;
            removed.push_back(v.name);
            if (state_.primary == v.id) state_.primary = 0;
        }
        std::erase_if(state_.virtuals, [](const Virtual& v) { return v.leftover; });
    }
    if (!removed.empty()) observers_.post({DisplayChangeEvent{DisplayChangeEvent::Kind::monitors, 0}});
    return removed;
}

std::unique_ptr<DisplayObservation> FakeDisplaySystem::observe(
    DispatchQueuePtr queue, std::function<void(const DisplayChangeEvent&)> handler)
{
    return observers_.add(std::move(queue), std::move(handler));
}

void FakeDisplaySystem::notify(DisplayChangeEvent event)
{
    observers_.post({event});
}
