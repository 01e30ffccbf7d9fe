#include "CorvexAgent/Host/RememberedAddressStore.h"

#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Host/SourceLockout.h"
#include "Platform/Core/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace RememberedAddressStore {

namespace {

// The longest text form of an address with its zone ("fe80::…%interface"), with room to spare.
constexpr size_t kMaxAddressLength = 96;

}  // namespace

std::string format(const std::vector<Entry>& entries) {
    nlohmann::json addresses = nlohmann::json::array();
    for (const Entry& e : entries) addresses.push_back({{"address", e.address}, {"at", e.at}});
    return nlohmann::json{{"version", 1}, {"addresses", std::move(addresses)}}.dump(-1, ' ', false,
                                                                                  nlohmann::json::error_handler_t::replace);
}

std::vector<Entry> parse(std::string_view text, double now) {
    const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (!root.is_object() || !root.contains("addresses") || !root["addresses"].is_array()) return {};
    std::vector<Entry> entries;
    for (const auto& item : root["addresses"]) {
        if (!item.is_object() || !item.contains("address") || !item.contains("at")) continue;
        const auto& address = item["address"];
        const auto& at = item["at"];
        if (!address.is_string() || !at.is_number()) continue;
        Entry e{address.get<std::string>(), at.get<double>()};
        if (e.address.empty() || e.address.size() > kMaxAddressLength || !std::isfinite(e.at)) continue;
        if (e.at <= now - SourceLockout::recentWindow) continue;
        entries.push_back(std::move(e));
    }
    // The newest first, one entry per address, then the bound.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.at > b.at; });
    std::vector<Entry> kept;
    for (Entry& e : entries) {
        if (kept.size() >= SourceLockout::maxRecentAddresses) break;
        const bool seen = std::any_of(kept.begin(), kept.end(), [&](const Entry& k) { return k.address == e.address; });
        if (!seen) kept.push_back(std::move(e));
    }
    return kept;
}

std::vector<Entry> load(double now) {
    const auto text = AgentKeychain::getString(recordKey);
    if (!text) return {};
    auto entries = parse(*text, now);
    if (entries.empty() && !text->empty()) Log::info("AgentServer", "no remembered addresses could be read back");
    return entries;
}

bool save(const std::vector<Entry>& entries) {
    if (AgentKeychain::set(format(entries), recordKey)) return true;
    Log::error("AgentServer", "the remembered addresses could not be stored");
    return false;
}

}  // namespace RememberedAddressStore
