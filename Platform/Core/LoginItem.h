#pragma once
// Launch at login: an XDG autostart entry ("<identifier>.desktop" in $XDG_CONFIG_HOME/autostart)
// that starts this program with kLaunchArgument, so a login start can be told from a user's, and that
// desktops skip once the program is gone (TryExec names it).
// The entry is written and removed atomically; its state is read back from the file each time and
// stored nowhere else. Any thread; no state beyond the two paths.

#include <optional>
#include <string>
#include <vector>

class LoginItem {
public:
    // The program's: $XDG_CONFIG_HOME/autostart and the bundle identifier.
    static LoginItem standard();
    LoginItem(std::string autostartDirectory, std::string identifier);

    const std::string& path() const { return path_; }
    // The entry exists, is a desktop entry, and is not hidden or switched off.
    bool isEnabled() const;
    // Writes the entry for `programPath`. False (nothing written) when the folder or file cannot be
    // written or the path cannot stand in an Exec line (control characters).
    [[nodiscard]] bool enable(const std::string& programPath) const;
    // Removes the entry; true when it is gone afterwards.
    [[nodiscard]] bool disable() const;

    // The Exec value for a program and its arguments: each quoted and escaped by the desktop-entry
    // rules (so blanks, quotes, '$', '`', '\' and '%' in a path stay literal). Nothing when an
    // argument holds a control character.
    static std::optional<std::string> execLine(const std::vector<std::string>& arguments);
    // The whole entry file for `programPath`.
    static std::optional<std::string> entry(const std::string& programPath);
    // This process's executable, from /proc/self/exe.
    static std::optional<std::string> currentProgram();

    static constexpr const char* kLaunchArgument = "--login-item";

private:
    std::string directory_;
    std::string path_;
};
