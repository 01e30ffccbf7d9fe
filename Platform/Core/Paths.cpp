#include "Platform/Core/Paths.h"

#include <cstdlib>
#include <fstream>
#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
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

std::optional<std::string> privateFolder(const std::string& path) {
    if (path.empty()) return std::nullopt;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return std::nullopt;
    return path;
}

std::string runtime() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && v[0] == '/') return v;
    if (auto shared = privateFolder("/tmp/orvane-" + std::to_string(::geteuid()))) return *shared;
    const std::string cache = envOr("XDG_CACHE_HOME", join(home(), ".cache"));
    ::mkdir(cache.c_str(), 0700);  // the parent, when the user has none yet
    return privateFolder(join(cache, "orvane-runtime")).value_or("");
}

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
