// The capture engine's content services: the recording permission, enumerating what can be captured,
// choosing the display, the backing test for our virtual display, and the process-wide prewarm cache.

#include "CorvexAgent/Capture/CaptureEngine.h"

#include "CorvexAgent/Localization/L10n.h"
#include "CorvexKit/CaptureDisplayPicker.h"

#include <cmath>
#include <set>

namespace {

std::mutex servicesLock;
std::shared_ptr<const CaptureServices> installedServices;

// The prewarm cache: content enumerated ahead of the next start. A generation bump makes a prewarm
// that was already running unable to refill it.
std::mutex cacheLock;
int64_t cacheGeneration = 0;                    // cacheLock
std::optional<ShareableContent> prewarmedContent;  // cacheLock

bool sameSize(double a, int b) { return std::round(a) == b; }

}  // namespace

void CaptureEngine::setServices(std::shared_ptr<const CaptureServices> services) {
    std::lock_guard<std::mutex> guard(servicesLock);
    installedServices = std::move(services);
}

std::shared_ptr<const CaptureServices> CaptureEngine::services() {
    std::lock_guard<std::mutex> guard(servicesLock);
    return installedServices;
}

std::optional<CaptureStreamError> CaptureEngine::checkRecordingAccess() {
    auto s = services();
    if (!s || !s->recordingAllowed || s->recordingAllowed()) return std::nullopt;
    return CaptureStreamError::make(CaptureStreamCode::userDeclined, L10n::t("Orvane 尚未获得屏幕录制权限"));
}

std::variant<ShareableContent, CaptureFailure> CaptureEngine::enumerateContent() {
    if (auto denied = checkRecordingAccess()) return CaptureFailure(*denied);
    auto s = services();
    if (!s || !s->displays) return CaptureFailure(CaptureStartError::noDisplay);
    std::optional<std::vector<DisplayDescription>> displays = s->displays->activeDisplays();
    // The display list could not be read (the X connection is gone): nothing can be captured now.
    if (!displays) return CaptureFailure(CaptureStartError::noDisplay);
    ShareableContent content;
    for (auto& d : *displays) {
        if (d.active) content.displays.push_back(std::move(d));
    }
    return content;
}

std::optional<DisplayDescription> CaptureEngine::chooseDisplay(const ShareableContent& content) const {
    std::vector<uint32_t> available;
    std::set<uint32_t> selectable;
    for (const auto& d : content.displays) {
        available.push_back(d.id);
        if (DisplayTarget::isSelectable(d.id)) selectable.insert(d.id);
    }
    const std::optional<uint32_t> id =
        CaptureDisplayPicker::pick(available, selectable, settings_.displayID, std::nullopt);
    if (!id) return std::nullopt;
    if (const DisplayDescription* d = content.display(*id)) return *d;
    return std::nullopt;
}

bool CaptureEngine::backingMatches(const DisplayDescription& display, const DisplayTarget::Geometry& geometry,
                                   const DisplayTarget::SessionVirtualDisplayMode& mode) {
    const double pw = geometry.points.width;
    const double ph = geometry.points.height;
    if (!(pw > 1 && ph > 1) || !sameSize(pw, display.bounds.width) || !sameSize(ph, display.bounds.height)) return false;
    if (!sameSize(pw, mode.pointWidth) || !sameSize(ph, mode.pointHeight)) return false;
    if (!geometry.pixels || !sameSize(geometry.pixels->width, mode.pixelWidth) ||
        !sameSize(geometry.pixels->height, mode.pixelHeight)) {
        return false;
    }
    // What capture reads is the display's rectangle of the screen: it must hold the mode's pixels.
    return display.rootBounds.width == mode.pixelWidth && display.rootBounds.height == mode.pixelHeight;
}

std::optional<ShareableContent> CaptureEngine::contentForVirtualDisplay(DisplayID id) {
    auto enumerated = enumerateContent();
    auto* content = std::get_if<ShareableContent>(&enumerated);
    if (!content) return std::nullopt;
    const DisplayDescription* display = content->display(id);
    if (!display || !DisplayTarget::isOwnedVirtual(id) || !DisplayTarget::isSelectable(id)) return std::nullopt;
    const DisplayTarget::Geometry geometry = DisplayTarget::geometry(id);
    const bool sizesAgree = geometry.points.width > 1 && geometry.points.height > 1 &&
                            sameSize(geometry.points.width, display->bounds.width) &&
                            sameSize(geometry.points.height, display->bounds.height);
    if (!sizesAgree) return std::nullopt;
    const std::optional<DisplayID> virtualID = DisplayTarget::virtualID();
    const auto mode = DisplayTarget::requestedVirtualMode();
    if (virtualID != id || !mode) return std::move(*content);
    if (backingMatches(*display, geometry, *mode)) return std::move(*content);
    return std::nullopt;
}

void CaptureEngine::prewarm() {
    int64_t generation;
    {
        std::lock_guard<std::mutex> guard(cacheLock);
        generation = cacheGeneration;
    }
    auto enumerated = enumerateContent();
    std::lock_guard<std::mutex> guard(cacheLock);
    if (generation != cacheGeneration) return;
    if (auto* content = std::get_if<ShareableContent>(&enumerated)) {
        prewarmedContent = std::move(*content);
    } else {
        prewarmedContent.reset();
    }
}

void CaptureEngine::invalidatePrewarm() {
    std::lock_guard<std::mutex> guard(cacheLock);
    ++cacheGeneration;
    prewarmedContent.reset();
}

bool CaptureEngine::hasPrewarmedContent() {
    std::lock_guard<std::mutex> guard(cacheLock);
    return prewarmedContent.has_value();
}

std::optional<ShareableContent> CaptureEngine::takePrewarmedContent() {
    std::lock_guard<std::mutex> guard(cacheLock);
    std::optional<ShareableContent> taken;
    taken.swap(prewarmedContent);
    return taken;
}
