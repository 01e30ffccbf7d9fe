#include "CorvexKit/VirtualDisplayResizePolicy.h"

#include <cmath>

namespace VirtualDisplayResizePolicy {
bool aspectNeedsRebuild(double remoteAspect, double targetAspect, double threshold) {
    return remoteAspect > 0 && targetAspect > 0 && std::fabs(remoteAspect - targetAspect) > threshold;
}
}  // namespace VirtualDisplayResizePolicy

uint64_t VirtualDisplayResizeDebouncer::schedule(double width, double height) {
    ++generation;
    pendingWidth = width;
    pendingHeight = height;
    return generation;
}

void VirtualDisplayResizeDebouncer::cancel() {
    ++generation;
    pendingWidth.reset();
    pendingHeight.reset();
}

void VirtualDisplayResizeDebouncer::acknowledgeFired(uint64_t firedGeneration) {
    if (firedGeneration != generation) return;
    pendingWidth.reset();
    pendingHeight.reset();
}

bool VirtualDisplayResizeDebouncer::shouldFire(uint64_t firedGeneration, double currentWidth, double currentHeight,
                                               double remoteAspect, double targetAspect, double sizeEpsilon) const {
    if (firedGeneration != generation || !pendingWidth || !pendingHeight) return false;
    if (!(std::fabs(*pendingWidth - currentWidth) < sizeEpsilon) ||
        !(std::fabs(*pendingHeight - currentHeight) < sizeEpsilon))
        return false;
    return VirtualDisplayResizePolicy::aspectNeedsRebuild(remoteAspect, targetAspect);
}

namespace VirtualDisplaySessionPolicy {

ClientScreen clientScreen(bool isPad, bool isDuoInner, bool isDuoOuter) {
    if (isDuoInner) return ClientScreen::iPhoneDuoInner;
    if (isDuoOuter) return ClientScreen::iPhoneDuoOuter;
    if (isPad) return ClientScreen::iPad;
    return ClientScreen::iPhone;
}

bool shouldAutoCreateVirtualDisplay(ClientScreen client, bool autoEnabled, bool virtualDisplayAlreadyActive,
                                    bool userDisabledThisSession) {
    const bool bigScreen = client == ClientScreen::iPad || client == ClientScreen::iPhoneDuoInner ||
                           client == ClientScreen::iPhoneDuoOuter;
    return autoEnabled && !virtualDisplayAlreadyActive && !userDisabledThisSession && bigScreen;
}

}  // namespace VirtualDisplaySessionPolicy
