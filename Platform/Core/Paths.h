#pragma once
// Where the program keeps its files, following the XDG base directories.

#include <optional>
#include <string>

namespace Paths {

std::string home();
// $XDG_DATA_HOME or ~/.local/share: the counterpart of the application-support folder.
std::string applicationSupport();
// $XDG_CONFIG_HOME or ~/.config.
std::string config();
// XDG_DOWNLOAD_DIR from user-dirs.dirs, else ~/Downloads.
std::string downloads();
// $XDG_RUNTIME_DIR; without one, a private folder of this user's in /tmp ("orvane-UID"), or when
// that name is taken by something else, one in the user's cache folder. Empty when neither can be
// made: the caller has no safe place for sockets and locks.
std::string runtime();

// `path` as a folder only this user can enter: made with mode 0700 when missing; used when it is a
// real folder (no symbolic link), owned by this user, with mode 0700 exactly. None otherwise: a
// folder another user made or opened can be used to block or watch the program, and is left alone.
std::optional<std::string> privateFolder(const std::string& path);

// Joins two path pieces with exactly one '/'.
std::string join(const std::string& a, const std::string& b);

}  // namespace Paths
