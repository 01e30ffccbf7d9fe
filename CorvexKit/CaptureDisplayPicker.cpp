#include "CorvexKit/CaptureDisplayPicker.h"

#include <algorithm>

namespace CaptureDisplayPicker {

std::optional<uint32_t> pick(const std::vector<uint32_t>& availableIDs, const std::set<uint32_t>& activeIDs,
                             std::optional<uint32_t> preferredID, std::optional<uint32_t> currentID) {
    const std::optional<uint32_t> candidate = preferredID ? preferredID : currentID;
    if (candidate) {
        const bool available = std::find(availableIDs.begin(), availableIDs.end(), *candidate) != availableIDs.end();
        if (available && activeIDs.count(*candidate)) return candidate;
        return std::nullopt;
    }
    for (uint32_t id : availableIDs)
        if (activeIDs.count(id)) return id;
    return std::nullopt;
}

}  // namespace CaptureDisplayPicker
