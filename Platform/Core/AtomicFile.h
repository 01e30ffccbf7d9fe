#pragma once
// Small files written whole: write a temporary beside the target, fsync it, rename it over the
// target, fsync the folder. A reader never sees a half-written file.

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace AtomicFile {

// Writes `contents` to `path` atomically with the given mode. Returns false (target untouched)
// on any failure.
[[nodiscard]] bool write(const std::string& path, std::string_view contents, mode_t mode = 0600);

// The whole file, or nothing when it is missing or unreadable. maxBytes guards against reading a
// file that grew beyond what its owner ever writes.
std::optional<std::string> read(const std::string& path, size_t maxBytes = 64u << 20);

// Removes the file; true when it is gone afterwards (also when it never existed).
bool remove(const std::string& path);

// The mode a file the user saves gets: 0666 less the process's file-creation mask, read without
// changing it (setting the mask to read it would let another thread's file be made with the wrong
// one meanwhile). 0644 where the system does not say.
mode_t userFileMode();

// Creates the folder and its missing parents; the last component gets `mode`. True when it exists.
[[nodiscard]] bool ensureDirectory(const std::string& path, mode_t mode = 0700);

}  // namespace AtomicFile
