#pragma once
// The clipboard functions both roles share: reading what the local user copied (skipping text this
// program wrote itself) and writing text that came from the other side, marked so the host's watcher
// never sends it back.
//
// Stateless; call them on the pasteboard's queue (the main thread in the program).

#include "Platform/Qt/Pasteboard.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace SessionPasteboard {

// Marker type on an item written from remote text; its data is empty.
inline constexpr std::string_view remoteType = "app.orvane.remote-text";

// Text the local user copied, given the change count the caller just read: nothing when the
// pasteboard is empty, its first item carries remoteType, it holds no plain text, or the count moved
// in between.
[[nodiscard]] std::optional<std::string> locallyCopiedText(const Pasteboard& pasteboard, int64_t changeCount);

// Replaces the pasteboard's contents with one item: the text plus the empty remoteType marker.
// False when the pasteboard refused the item (it is then left untouched).
[[nodiscard]] bool receive(const std::string& text, Pasteboard& pasteboard);

}  // namespace SessionPasteboard
