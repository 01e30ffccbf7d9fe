#include "CorvexAgent/Diagnostics/HostDiagnosticContext.h"

#include "Platform/Core/HostFacts.h"
#include "Platform/Core/SystemLoad.h"
#include "Platform/Core/Uptime.h"
#include "Platform/Desktop/DesktopServices.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <array>
#include <cctype>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr std::array<const char*, 10> kFamilies = {"Mac",  "MacBookPro", "MacBookAir", "MacBook", "Macmini",
                                                   "iMac", "iMacPro",    "MacPro",     "Xserve",  "VirtualMac"};
constexpr double kCensusReuse = 2;   // a report reuses a census this young
constexpr size_t kMaxDisplays = 128; // a longer list is not believed

std::optional<int> plainNumber(std::string_view piece) {
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::pair<int, int> HostDiagnosticContext::Hardware::model(std::string_view identifier) {
    size_t letters = 0;
    while (letters < identifier.size() && std::isalpha(static_cast<unsigned char>(identifier[letters]))) ++letters;
    const std::string_view prefix = identifier.substr(0, letters);
    int family = 0;
    for (size_t i = 0; i < kFamilies.size(); ++i) {
        if (prefix == kFamilies[i]) family = int(i) + 1;
    }
    if (family == 0) return {0, -1};
    const std::string_view rest = identifier.substr(letters);
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos || rest.find(',', comma + 1) != std::string_view::npos) return {0, -1};
    const auto major = plainNumber(rest.substr(0, comma));
    const auto minor = plainNumber(rest.substr(comma + 1));
    if (!major || !minor || *major < 1 || *major > 999 || *minor > 999) return {0, -1};
    // Written back in plain decimal it must read the same: no leading zeros.
    if (std::string(identifier) != std::string(prefix) + std::to_string(*major) + "," + std::to_string(*minor)) return {0, -1};
    return {family, *major * 1000 + *minor};
}

int HostDiagnosticContext::Hardware::ramFromBytes(uint64_t bytes) {
    constexpr uint64_t gib = uint64_t(1) << 30;
    if (bytes < gib || bytes >= gib + (uint64_t(1) << 45)) return -1;
    return int(bytes / gib);
}

int HostDiagnosticContext::Hardware::patchFromRelease(std::string_view release) {
    // "major.minor.patch" followed by anything that is not a digit.
    int dots = 0;
    size_t at = 0;
    while (at < release.size() && dots < 2) {
        const char c = release[at++];
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return -1;
    }
    if (dots < 2) return -1;
    size_t end = at;
    while (end < release.size() && std::isdigit(static_cast<unsigned char>(release[end]))) ++end;
    if (end == at || end - at > 3) return -1;
    return std::stoi(std::string(release.substr(at, end - at)));
}

HostDiagnosticContext::Hardware HostDiagnosticContext::Hardware::read() {
    Hardware hardware;
    // The DMI product name stands in for the model identifier; it only counts when it is one.
    std::tie(hardware.modelFamily, hardware.modelVersion) = model(HostFacts::productName().value_or(""));
    // No binary translation layer runs this program here: it is always native.
    hardware.architecture = 2;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus >= 1 && cpus <= 1024) hardware.logicalCPUs = int(cpus);
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && pageSize > 0) hardware.ramGiB = ramFromBytes(uint64_t(pages) * uint64_t(pageSize));
    struct utsname name {};
    if (uname(&name) == 0) hardware.osPatch = patchFromRelease(name.release);
    return hardware;
}

void HostDiagnosticContext::Displays::add(DisplayKind kind, bool mirrors) {
    if (mirrors) ++mirrored;
    switch (kind) {
        case DisplayKind::builtIn: ++builtIn; break;
        case DisplayKind::external: ++external; break;
        case DisplayKind::virtual_: ++virtual_; break;
        case DisplayKind::orvane: ++virtual_; ++orvane; break;
        case DisplayKind::unknown: ++unknown; break;
    }
}

HostDiagnosticContext::DisplayKind HostDiagnosticContext::classify(const CensusDisplay& d) {
    if (d.own) return DisplayKind::orvane;
    if (d.streamed) return DisplayKind::virtual_;
    if (d.virtualDevice == true) return DisplayKind::virtual_;
    if (d.virtualHint) return DisplayKind::unknown;
    if (d.builtIn) return DisplayKind::builtIn;
    if (!d.physicalHint || !d.virtualDevice) return DisplayKind::unknown;
    return DisplayKind::external;
}

std::optional<HostDiagnosticContext::Displays> HostDiagnosticContext::census(
    const std::optional<std::vector<CensusDisplay>>& displays) {
    if (!displays || displays->size() > kMaxDisplays) return std::nullopt;
    Displays counts;
    for (const auto& display : *displays) counts.add(classify(display), display.mirrored);
    return counts;
}

HostDiagnosticContext::Readers HostDiagnosticContext::defaultReaders() {
    Readers readers;
    // A display system of its own on the desktop backend (an X connection, or a bus connection to the
    // GNOME compositor), opened on the context's queue at the first census and kept.
    auto system = std::make_shared<std::unique_ptr<DisplaySystem>>();
    readers.displays = [system]() -> std::optional<Displays> {
        if (!*system) *system = DesktopServices::makeDisplaySystem();
        if (!*system) return std::nullopt;
        const auto active = (*system)->activeDisplays();
        if (!active) return std::nullopt;
        std::vector<CensusDisplay> list;
        for (const auto& d : *active) {
            CensusDisplay c;
            c.own = d.hasOwnIdentity();
            // The desktop tells a real connector (physical) from a virtual output; there is no
            // streamed or adapter kind to tell apart.
            c.virtualDevice = !d.physical;
            c.physicalHint = d.physical;
            c.builtIn = d.builtIn;
            c.mirrored = d.mirrored;
            list.push_back(c);
        }
        return census(list);
    };
    readers.hardware = [] { return Hardware::read(); };
    readers.thermal = [] { return SystemLoad::thermalState(); };
    return readers;
}

HostDiagnosticContext::HostDiagnosticContext(DispatchQueuePtr queue, Readers readers)
    : queue_(std::move(queue)), readers_(std::move(readers)) {
    refreshDisplays();
}

HostDiagnosticContext::~HostDiagnosticContext() { safety_->close(); }

void HostDiagnosticContext::beginSession() {
    queue_->async([this, safety = safety_] {
        if (!safety->alive()) return;
        const auto previous = current_;
        current_ = readers_.displays ? readers_.displays() : std::nullopt;
        observedAt_ = queue_->now();
        initial_ = current_ ? current_ : previous;
        // The session may already have replaced the physical displays by our own virtual one: its
        // starting point is then the census from before the switch.
        if (previous && current_ && current_->orvane > 0 &&
            current_->builtIn + current_->external < previous->builtIn + previous->external) {
            initial_ = previous;
        }
    });
}

void HostDiagnosticContext::refreshDisplays() {
    {
        std::lock_guard<std::mutex> lock(pendingLock_);
        if (refreshScheduled_) return;
        refreshScheduled_ = true;
    }
    queue_->async([this, safety = safety_] {
        if (!safety->alive()) return;
        {
            std::lock_guard<std::mutex> lock(pendingLock_);
            refreshScheduled_ = false;
        }
        current_ = readers_.displays ? readers_.displays() : std::nullopt;
        observedAt_ = queue_->now();
    });
}

std::vector<std::tuple<std::string, int64_t, int64_t>> HostDiagnosticContext::reportEvents() {
    if (!hardware_) hardware_ = readers_.hardware ? readers_.hardware() : Hardware{};
    if (!current_ || queue_->now() - observedAt_ > kCensusReuse) {
        current_ = readers_.displays ? readers_.displays() : std::nullopt;
        observedAt_ = queue_->now();
    }
    const int raw = readers_.thermal ? readers_.thermal() : -1;
    const int thermal = raw >= 0 && raw <= 3 ? raw : -1;
    const auto& h = *hardware_;
    std::vector<std::tuple<std::string, int64_t, int64_t>> out = {
        {"hostModel", h.modelFamily, h.modelVersion},
        {"hostCPU", h.architecture, h.logicalCPUs},
        {"hostMemory", h.ramGiB, h.osPatch},
        {"hostThermal", thermal, 0},
    };
    if (current_) {
        out.emplace_back("displaysPhysical", current_->builtIn, current_->external);
        out.emplace_back("displaysVirtual", current_->virtual_, current_->orvane);
        out.emplace_back("displaysOther", current_->unknown, current_->mirrored);
    } else {
        out.emplace_back("displaysPhysical", -1, -1);
        out.emplace_back("displaysVirtual", -1, -1);
        out.emplace_back("displaysOther", -1, -1);
    }
    if (initial_) out.emplace_back("initialPhysical", initial_->builtIn, initial_->external);
    else out.emplace_back("initialPhysical", -1, -1);
    return out;
}
