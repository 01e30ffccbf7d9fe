#pragma once
// The computer's name and family word as this program reports them to peers.

#include <optional>
#include <string>

namespace SystemInfo {
// The user-facing computer name, read anew on every use; "Mac" when missing or empty.
std::string computerName();
}  // namespace SystemInfo

namespace DeviceKind {
// The family word ("macmini", "macstudio", "macbook", "imac", "macpro" or "mac"), computed once per
// process on first use from the hardware product name (else the model) and kept.
const std::string& current();
// The rule itself, for a product name and a model that may be unreadable.
std::string detect(const std::optional<std::string>& productName, const std::optional<std::string>& model);
}  // namespace DeviceKind
