#pragma once
// Which display the capture engine captures: the preferred (or current) display when capture
// offers it and it is active, with no fall-back to another one; without either, the first offered
// display that is active. Pure; callable from any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace CaptureDisplayPicker {

std::optional<uint32_t> pick(const std::vector<uint32_t>& availableIDs, const std::set<uint32_t>& activeIDs,
                             std::optional<uint32_t> preferredID, std::optional<uint32_t> currentID);

}  // namespace CaptureDisplayPicker
