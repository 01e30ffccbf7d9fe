#include "DisplayOutputRecovery/SimulatedOutputDriver.h"

#include "DisplayOutputRecovery/OutputTopology.h"
#include "Platform/Core/AtomicFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>

SimulatedDisplays::Display* SimulatedDisplays::find(uint32_t id) {
    for (auto& d : displays) {
        if (d.entry.id == id) return &d;
    }
    return nullptr;
}

SimulatedDisplays::Display* SimulatedDisplays::findUUID(const std::string& uuid) {
    for (auto& d : displays) {
        if (!uuid.empty() && d.entry.uuid == uuid) return &d;
    }
    return nullptr;
}

std::vector<DisplayEntry> SimulatedDisplays::activeEntries() const {
    std::vector<DisplayEntry> out;
    for (const auto& d : displays) {
        if (d.active) out.push_back(d.entry);
    }
    return out;
}

std::string SimulatedDisplays::toJSON() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : displays) {
        const DisplayEntry& e = d.entry;
        list.push_back({{"id", e.id}, {"uuid", e.uuid}, {"x", e.bounds.x}, {"y", e.bounds.y},
                        {"width", e.bounds.width}, {"height", e.bounds.height}, {"physical", e.physical},
                        {"orvane", e.orvane}, {"mirrored", e.mirrored}, {"active", d.active}, {"held", d.held}});
    }
    return nlohmann::json{{"displays", list}, {"main", main}, {"boot", boot}}.dump(2);
}

std::optional<SimulatedDisplays> SimulatedDisplays::fromJSON(const std::string& text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    try {
        SimulatedDisplays state;
        state.main = json.at("main").get<uint32_t>();
        state.boot = json.at("boot").get<std::string>();
        for (const auto& item : json.at("displays")) {
            Display d;
            d.entry.id = item.at("id").get<uint32_t>();
            d.entry.uuid = item.at("uuid").get<std::string>();
            d.entry.bounds = {item.at("x").get<double>(), item.at("y").get<double>(), item.at("width").get<double>(),
                              item.at("height").get<double>()};
            d.entry.physical = item.at("physical").get<bool>();
            d.entry.orvane = item.at("orvane").get<bool>();
            d.entry.mirrored = item.at("mirrored").get<bool>();
            d.active = item.at("active").get<bool>();
            d.held = item.value("held", false);
            state.displays.push_back(std::move(d));
        }
        return state;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::string SimulatedOutputDriver::boot() const { return state_->boot; }

OutputResult<std::vector<DisplayEntry>> SimulatedOutputDriver::active() {
    ++state_->activeCalls;
    if (state_->failActive) return OutputFault::configuration(*state_->failActive);
    auto entries = state_->activeEntries();
    if (entries.size() >= 128) return OutputFault::invalidTopology();
    return entries;
}

OutputResult<void> SimulatedOutputDriver::turnOff(const std::vector<OutputRecord::Target>& targets,
                                                  uint32_t virtualID) {
    ++state_->turnOffCalls;
    if (state_->failActive) return OutputFault::configuration(*state_->failActive);
    if (!OutputTopology::canTurnOff(state_->activeEntries(), targets, virtualID)) {
        return OutputFault::invalidTopology();
    }
    if (state_->failConfiguration) return OutputFault::configuration(*state_->failConfiguration);
    auto* ours = state_->find(virtualID);
    ours->entry.bounds.x = 0;
    ours->entry.bounds.y = 0;
    for (const auto& t : targets) state_->find(t.id)->active = false;
    state_->main = virtualID;
    return {};
}

OutputResult<void> SimulatedOutputDriver::enable(const OutputRecord::Target& target) {
    ++state_->enableCalls;
    const auto id = OutputTopology::enableID(
        target,
        [&](const std::string& uuid) {
            const auto* d = state_->findUUID(uuid);
            return d ? d->entry.id : 0u;
        },
        [&](uint32_t id) -> std::optional<std::string> {
            const auto* d = state_->find(id);
            if (!d) return std::nullopt;
            return d->entry.uuid;
        });
    if (!id) return id.fault();
    auto* display = state_->find(*id);
    if (display && display->active) return OutputFault::invalidTopology();
    if (state_->failConfiguration) return OutputFault::configuration(*state_->failConfiguration);
    if (!display) return OutputFault::configuration(-1);  // nothing by that id: the display system refuses
    if (state_->enableInPlace) {
        display->entry.bounds.x = target.origin.x;
        display->entry.bounds.y = target.origin.y;
    } else {
        double right = 0;
        for (const auto& e : state_->activeEntries()) right = std::max(right, e.bounds.x + e.bounds.width);
        display->entry.bounds.x = right;
        display->entry.bounds.y = 0;
    }
    display->active = true;
    if (state_->newIDOnEnable) {
        const bool wasMain = state_->main == display->entry.id;
        display->entry.id = state_->nextID++;
        if (wasMain) state_->main = display->entry.id;
    }
    return {};
}

OutputResult<void> SimulatedOutputDriver::restoreOrigins(const OutputRecord& record,
                                                         const std::vector<DisplayEntry>& active) {
    ++state_->restoreOriginsCalls;
    const auto moves = OutputTopology::restoreMoves(record, active);
    if (moves.empty()) return {};
    if (state_->failConfiguration) return OutputFault::configuration(*state_->failConfiguration);
    for (const auto& move : moves) {
        if (auto* d = state_->find(move.id); d && d->active) {
            d->entry.bounds.x = move.x;
            d->entry.bounds.y = move.y;
            if (move.x == 0 && move.y == 0) state_->main = move.id;
        }
    }
    return {};
}

uint32_t SimulatedOutputDriver::mainID() {
    if (const auto* d = state_->find(state_->main); d && d->active) return d->entry.id;
    for (const auto& d : state_->displays) {
        if (d.active && d.entry.bounds.origin() == OutputPoint{0, 0}) return d.entry.id;
    }
    return 0;
}

OutputResult<void> SimulatedOutputDriver::removeLeftoverVirtualDisplays() {
    ++state_->removeLeftoversCalls;
    if (state_->failActive) return OutputFault::configuration(*state_->failActive);
    if (state_->failConfiguration) return OutputFault::configuration(*state_->failConfiguration);
    std::erase_if(state_->displays, [&](const SimulatedDisplays::Display& d) {
        const bool leftover = d.entry.orvane && !d.held;
        if (leftover && state_->main == d.entry.id) state_->main = 0;
        return leftover;
    });
    return {};
}

namespace {

// Reads the file before each call and writes it back after, so several processes (the helper the
// test starts, the test itself) see one display system.
class FileSimulatedOutputDriver : public OutputDriver {
public:
    explicit FileSimulatedOutputDriver(std::string path) : path_(std::move(path)) {}

    std::string boot() const override {
        const auto state = load();
        return state ? state->boot : std::string();
    }
    OutputResult<std::vector<DisplayEntry>> active() override {
        return act([](SimulatedOutputDriver& d) { return d.active(); });
    }
    OutputResult<void> turnOff(const std::vector<OutputRecord::Target>& targets, uint32_t virtualID) override {
        return act([&](SimulatedOutputDriver& d) { return d.turnOff(targets, virtualID); });
    }
    OutputResult<void> enable(const OutputRecord::Target& target) override {
        return act([&](SimulatedOutputDriver& d) { return d.enable(target); });
    }
    OutputResult<void> restoreOrigins(const OutputRecord& record, const std::vector<DisplayEntry>& active) override {
        return act([&](SimulatedOutputDriver& d) { return d.restoreOrigins(record, active); });
    }
    OutputResult<void> removeLeftoverVirtualDisplays() override {
        return act([](SimulatedOutputDriver& d) { return d.removeLeftoverVirtualDisplays(); });
    }
    uint32_t mainID() override {
        auto state = load();
        if (!state) return 0;
        return SimulatedOutputDriver(std::make_shared<SimulatedDisplays>(*state)).mainID();
    }

private:
    std::optional<SimulatedDisplays> load() const {
        const auto text = AtomicFile::read(path_);
        if (!text) return std::nullopt;
        return SimulatedDisplays::fromJSON(*text);
    }

    template <typename Call>
    auto act(Call call) -> decltype(call(std::declval<SimulatedOutputDriver&>())) {
        auto state = load();
        if (!state) return OutputFault::configuration(-1);
        auto shared = std::make_shared<SimulatedDisplays>(*state);
        SimulatedOutputDriver driver(shared);
        auto result = call(driver);
        if (!AtomicFile::write(path_, shared->toJSON(), 0600)) return OutputFault::configuration(-1);
        return result;
    }

    std::string path_;
};

}  // namespace

OutputDriverFactory SimulatedOutputDriver::fileBacked(std::string path) {
    return [path = std::move(path)]() -> std::shared_ptr<OutputDriver> {
        return std::make_shared<FileSimulatedOutputDriver>(path);
    };
}
