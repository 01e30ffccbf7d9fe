#include "Platform/Core/CredentialStore.h"

#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/Paths.h"

#include <cstdlib>

namespace CredentialStore {
namespace {

// Item names are ours (fixed words plus identifiers); anything outside a safe set is escaped so an
// identifier can never name a path outside the folder.
std::string fileName(const std::string& item) {
    static const char* hex = "0123456789ABCDEF";
    // A leading "." would make a hidden or relative name; escape it like any other odd byte.
    std::string out;
    bool first = true;
    for (unsigned char c : item) {
        const bool leadingDot = first && c == '.';
        first = false;
        if (!leadingDot && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '_')) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out.empty() ? std::string("%") : out;
}

}  // namespace

std::string folder() {
    if (const char* dir = std::getenv("ORVANE_CREDENTIALS_DIR"); dir && dir[0] == '/') return dir;
    return Paths::join(Paths::applicationSupport(), "orvane/credentials");
}

std::optional<Bytes> get(const std::string& item) {
    const auto text = AtomicFile::read(Paths::join(folder(), fileName(item)), 1u << 20);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

bool set(const std::string& item, const Bytes& value) {
    const std::string dir = folder();
    if (!AtomicFile::ensureDirectory(dir, 0700)) return false;
    return AtomicFile::write(Paths::join(dir, fileName(item)),
                             std::string_view(reinterpret_cast<const char*>(value.data()), value.size()), 0600);
}

bool remove(const std::string& item) {
    return AtomicFile::remove(Paths::join(folder(), fileName(item)));
}

}  // namespace CredentialStore
