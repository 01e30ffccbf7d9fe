#pragma once
// The naming rules for a received file: the sender's name is reduced to a last path component that
// can be neither hidden nor a parent folder, and every name we publish fits the file system's limit.
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace IncomingFileName {

// The longest file name most Linux file systems take (NAME_MAX), in bytes.
inline constexpr size_t maxBytes = 255;

// The last path component ("/" separates; trailing slashes are ignored), with "_" for each control
// character (C0, C1) and each character that reorders or hides text (bidirectional marks, overrides
// and isolates, separators, byte-order mark), and "_" in front of a leading ".", shortened to maxBytes on a UTF-8 character boundary keeping its extension. Nothing
// for an empty name, "/" or a name with NUL.
std::optional<std::string> cleaned(const std::string& announcedName);

// The name of the n-th candidate for `cleanedName` (n >= 2): "base n.ext" ("photo 2.jpg",
// "archive.tar 2.gz", "README 2"), shortened the same way so that it still fits with its number.
std::string numbered(const std::string& cleanedName, uint64_t n);

}  // namespace IncomingFileName
