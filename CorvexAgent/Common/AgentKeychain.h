#pragma once
// The file-backed record store shared by the host and viewer roles: one file per record in the
// folder "Corvex" of the data folder (0700), each file 0600 and written whole. Callable from any
// thread; nothing is cached, so every read sees the latest write of either role.

#include "Platform/Core/Bytes.h"

#include <optional>
#include <string>

namespace AgentKeychain {

// The record's bytes; nothing when missing or unreadable.
std::optional<Bytes> get(const std::string& key);
// The record as UTF-8 text; bytes that are not valid UTF-8 count as missing.
std::optional<std::string> getString(const std::string& key);
// True only when the record reached the disk, so callers can fail instead of losing it silently.
[[nodiscard]] bool set(const Bytes& data, const std::string& key);
[[nodiscard]] bool set(const std::string& text, const std::string& key);
void remove(const std::string& key);

// The record's file name: ASCII letters and digits stay, every other byte of the UTF-8 key becomes
// "%" and two upper-case hex digits (":" -> "%3A", "-" -> "%2D"). Total: there is no fallback that
// would put a raw key (with "/" or "..") into a path.
std::string fileName(const std::string& key);
// The folder, created (0700) if missing.
std::string folder();

}  // namespace AgentKeychain
