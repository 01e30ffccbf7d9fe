#include "CorvexKit/IncomingFileName.h"

#include "Platform/Core/Utf8.h"

#include <string>

namespace IncomingFileName {

namespace {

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
        const std::string shortBase = Utf8::prefix(base, limit - tag.size() - suffix.size());
        if (!shortBase.empty()) return shortBase + tag + suffix;
    }
    return Utf8::prefix(name, limit - tag.size()) + tag;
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
    last = Utf8::withVisibleCharacters(last);
    // Never hidden, never "." or "..".
    if (last.front() == '.') last.insert(last.begin(), '_');
    return fittedName(last, "");
}

std::string numbered(const std::string& cleanedName, uint64_t n) {
    return fittedName(cleanedName, " " + std::to_string(n));
}

}  // namespace IncomingFileName
