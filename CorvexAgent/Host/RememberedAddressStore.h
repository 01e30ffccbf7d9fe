#pragma once
// The addresses that lately authenticated a device on this host (the listener's remembered
// addresses), kept across restarts in one record of the host's record store, beside the trusted
// devices: a viewer at home stays exempt from a spent wrong-code budget after the host restarts, and
// an address that lost its exemption does not get it back by a restart.
//
// The record is JSON, written whole: {"version":1,"addresses":[{"address":"…","at":seconds since
// 1970},…]}. A missing or unreadable record reads as empty; entries that make no sense (no address,
// an address too long to be one, a time that is not a number) are skipped, and only the newest
// SourceLockout::maxRecentAddresses younger than SourceLockout::recentWindow are read.
//
// Callable from any thread (the record store is).

#include <string>
#include <string_view>
#include <vector>

namespace RememberedAddressStore {

struct Entry {
    std::string address;
    double at = 0;  // seconds since 1970 (UTC) of the address's last authentication
    bool operator==(const Entry&) const = default;
};

inline constexpr const char* recordKey = "host.rememberedAddresses";

// The stored entries, as of the wall-clock time `now` (seconds since 1970).
std::vector<Entry> load(double now);
// Replaces the record; false when it could not be written (the previous record stays).
bool save(const std::vector<Entry>& entries);

// The record's text and back, as load and save use them.
std::string format(const std::vector<Entry>& entries);
std::vector<Entry> parse(std::string_view text, double now);

}  // namespace RememberedAddressStore
