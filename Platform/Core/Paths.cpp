#include "Platform/Core/Paths.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>

namespace Paths {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    // XDG says relative values are invalid and must be ignored.
    if (v && v[0] == '/') return v;
    return fallback;
}

}  // namespace

std::string home() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/tmp";
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    const bool aSlash = a.back() == '/';
    const bool bSlash = b.front() == '/';
    if (aSlash && bSlash) return a + b.substr(1);
    if (aSlash || bSlash) return a + b;
    return a + "/" + b;
}

std::string applicationSupport() { return envOr("XDG_DATA_HOME", join(home(), ".local/share")); }

std::string config() { return envOr("XDG_CONFIG_HOME", join(home(), ".config")); }

std::string runtime() { return envOr("XDG_RUNTIME_DIR", "/tmp"); }

std::string downloads() {
    const std::string fallback = join(home(), "Downloads");
    if (const char* d = std::getenv("XDG_DOWNLOAD_DIR"); d && d[0] == '/') return d;
    // user-dirs.dirs lines look like: XDG_DOWNLOAD_DIR="$HOME/Downloads"
    std::ifstream in(join(config(), "user-dirs.dirs"));
    std::string line;
    while (std::getline(in, line)) {
        const std::string prefix = "XDG_DOWNLOAD_DIR=\"";
        if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (value.rfind("$HOME", 0) == 0) value = home() + value.substr(5);
        if (!value.empty() && value[0] == '/' && value != home() && value != home() + "/") return value;
    }
    return fallback;
}

}  // namespace Paths
