#pragma once
// The protected store for secrets (this computer's private key, remembered pairing codes): one file
// per item in a folder of its own (0700) under the data folder, each file 0600 and written whole.
// Callable from any thread; callers that need read-modify-write hold their own lock.

#include "Platform/Core/Bytes.h"

#include <optional>
#include <string>

namespace CredentialStore {

// Nothing when the item is missing or unreadable.
std::optional<Bytes> get(const std::string& item);
// True only when the item reached the disk.
[[nodiscard]] bool set(const std::string& item, const Bytes& value);
// True when the item is gone afterwards (also when it never existed).
bool remove(const std::string& item);

// The folder; overridable for tests with ORVANE_CREDENTIALS_DIR.
std::string folder();

}  // namespace CredentialStore
