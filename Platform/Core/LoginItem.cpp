#include "Platform/Core/LoginItem.h"

#include "Platform/Core/AppInfo.h"
#include "Platform/Core/AtomicFile.h"
#include "Platform/Core/Paths.h"

#include <limits.h>
#include <sstream>
#include <unistd.h>

LoginItem LoginItem::standard() {
    return LoginItem(Paths::join(Paths::config(), "autostart"), AppInfo::bundleIdentifier());
}

LoginItem::LoginItem(std::string autostartDirectory, std::string identifier)
    : directory_(std::move(autostartDirectory)), path_(Paths::join(directory_, identifier + ".desktop")) {}

std::optional<std::string> LoginItem::execLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        line += '"';
        for (unsigned char c : argument) {
            if (c < 0x20 || c == 0x7f) return std::nullopt;
            // Inside a quoted argument '"', '`', '$' and '\' take a backslash; the value is then a
            // desktop-entry string, where every backslash is written twice. '%' starts a field
            // code anywhere in the line and is written "%%".
            switch (c) {
            case '"':
            case '`':
            case '$':
                line += "\\\\";
                line += char(c);
                break;
            case '\\':
                line += "\\\\\\\\";
                break;
            case '%':
                line += "%%";
                break;
            default:
                line += char(c);
            }
        }
        line += '"';
    }
    return line;
}

std::optional<std::string> LoginItem::entry(const std::string& programPath) {
    auto exec = execLine({programPath, kLaunchArgument});
    if (!exec) return std::nullopt;
    // TryExec names the program itself (a plain string value, not a command line): once the program
    // is removed the desktop skips the entry instead of failing to start it at every login.
    std::string program;
    for (const char c : programPath) program += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvane\n"
           "TryExec=" + program + "\n"
           "Exec=" + *exec + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool LoginItem::isEnabled() const {
    auto text = AtomicFile::read(path_, 1 << 20);
    if (!text) return false;
    std::istringstream lines(*text);
    std::string line;
    bool inEntry = false;
    bool sawEntry = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            sawEntry = sawEntry || inEntry;
            continue;
        }
        if (!inEntry) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return sawEntry;
}

bool LoginItem::enable(const std::string& programPath) const {
    auto text = entry(programPath);
    if (!text) return false;
    // The autostart folder is shared with other programs' entries: readable like ~/.config itself.
    if (!AtomicFile::ensureDirectory(directory_, 0755)) return false;
    return AtomicFile::write(path_, *text, 0644);
}

bool LoginItem::disable() const { return AtomicFile::remove(path_); }

std::optional<std::string> LoginItem::currentProgram() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buffer, size_t(n));
}
