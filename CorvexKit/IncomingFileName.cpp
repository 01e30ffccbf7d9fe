#include "CorvexKit/IncomingFileName.h"

#include <string>

namespace IncomingFileName {

namespace {

// The first `limit` bytes of `text`, or fewer so that no UTF-8 sequence is cut. At most three bytes
// are given back, so text that is not UTF-8 is still cut near the limit.
std::string prefixOnCharacterBoundary(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    for (int back = 0; back < 3 && end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80; ++back) --end;
    if ((uint8_t(text[end]) & 0xC0) == 0x80) end = limit;  // not UTF-8 here: cut at the byte limit
    return text.substr(0, end);
}

// `name` with `tag` put before its last extension ("photo.jpg" + " 2" = "photo 2.jpg"), shortened so the
// result fits maxBytes: the part before the extension gives way first; an extension too long to
// keep goes too. The result starts with the name's own first character, so it is never empty or hidden.
std::string fittedName(const std::string& name, const std::string& tag) {
    constexpr size_t limit = maxBytes;
    const size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < name.size();
    const std::string base = hasExtension ? name.substr(0, dot) : name;
    const std::string suffix = hasExtension ? name.substr(dot) : std::string();
    if (base.size() + tag.size() + suffix.size() <= limit) return base + tag + suffix;
    if (tag.size() + suffix.size() < limit) {
        const std::string shortBase = prefixOnCharacterBoundary(base, limit - tag.size() - suffix.size());
        if (!shortBase.empty()) return shortBase + tag + suffix;
    }
    return prefixOnCharacterBoundary(name, limit - tag.size()) + tag;
}

}  // namespace

std::optional<std::string> cleaned(const std::string& announcedName) {
    // Last path component by "/" only (a backslash is an ordinary character here); trailing slashes
    // are ignored, and a name made only of slashes is "/".
    const size_t end = announcedName.find_last_not_of('/');
    std::string last;
    if (end == std::string::npos) {
        last = announcedName.empty() ? "" : "/";
    } else {
        const size_t slash = announcedName.rfind('/', end);
        const size_t start = slash == std::string::npos ? 0 : slash + 1;
        last = announcedName.substr(start, end + 1 - start);
    }
    if (last.empty() || last == "/" || last.find('\0') != std::string::npos) return std::nullopt;
    // Never hidden, never "." or "..".
    if (last.front() == '.') last.insert(last.begin(), '_');
    return fittedName(last, "");
}

std::string numbered(const std::string& cleanedName, uint64_t n) {
    return fittedName(cleanedName, " " + std::to_string(n));
}

}  // namespace IncomingFileName
