#include "CorvexAgent/Common/SessionPasteboard.h"

#include <algorithm>

namespace SessionPasteboard {

std::optional<std::string> locallyCopiedText(const Pasteboard& pasteboard, int64_t changeCount) {
    const auto types = pasteboard.types();
    if (types.empty()) return std::nullopt;
    if (std::find(types.begin(), types.end(), remoteType) != types.end()) return std::nullopt;
    auto text = pasteboard.string();
    if (!text) return std::nullopt;
    if (pasteboard.changeCount() != changeCount) return std::nullopt;
    return text;
}

bool receive(const std::string& text, Pasteboard& pasteboard) {
    PasteboardItem item;
    item.text = text;
    item.data.emplace(std::string(remoteType), Bytes{});
    return pasteboard.write(item);
}

}  // namespace SessionPasteboard
