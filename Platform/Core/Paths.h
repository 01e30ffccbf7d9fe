#pragma once
// Where the program keeps its files, following the XDG base directories.

#include <string>

namespace Paths {

std::string home();
// $XDG_DATA_HOME or ~/.local/share: the counterpart of the application-support folder.
std::string applicationSupport();
// $XDG_CONFIG_HOME or ~/.config.
std::string config();
// XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads.
std::string downloads();
// $XDG_RUNTIME_DIR, else /tmp.
std::string runtime();

// Joins two path pieces with exactly one '/'.
std::string join(const std::string& a, const std::string& b);

}  // namespace Paths
