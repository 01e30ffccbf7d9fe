#include "CorvexAgent/Viewer/PairedMacStore.h"

#include "CorvexAgent/Common/AgentKeychain.h"
#include "Platform/Core/CredentialStore.h"
#include "Platform/Core/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>

using nlohmann::json;

namespace {

std::optional<std::string> optionalString(const json& object, const char* key, bool& valid) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (!it->is_string()) {
        valid = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

std::string PairedMacStore::codeItem(const std::string& id) { return "pairingCode:" + id; }

PairedMacStore::PairedMacStore() {
    const auto text = AgentKeychain::getString(recordKey);
    if (!text) return;
    savedList_ = *text;
    auto list = decode(*text);
    if (!list) return;
    for (auto& m : *list) {
        // The credential store wins; a code from an older file is used only when it has none.
        if (const auto stored = CredentialStore::get(codeItem(m.id))) {
            m.code.assign(stored->begin(), stored->end());
            savedCodes_[m.id] = m.code;
        }
    }
    macs_ = std::move(*list);
}

std::optional<PairedMac> PairedMacStore::mac(const std::string& id) const {
    for (const auto& m : macs_) {
        if (m.id == id) return m;
    }
    return std::nullopt;
}

bool PairedMacStore::upsert(const PairedMac& mac) {
    auto it = std::find_if(macs_.begin(), macs_.end(), [&](const PairedMac& m) { return m.id == mac.id; });
    if (it != macs_.end()) {
        *it = mac.keepingAddresses(*it);
    } else {
        macs_.push_back(mac);
    }
    std::stable_sort(macs_.begin(), macs_.end(), [](const PairedMac& a, const PairedMac& b) {
        const double da = a.lastConnectedAt.value_or(-1e300), db = b.lastConnectedAt.value_or(-1e300);
        return da > db;
    });
    const bool saved = save();
    changed();
    return saved;
}

void PairedMacStore::forget(const std::string& id) {
    std::erase_if(macs_, [&](const PairedMac& m) { return m.id == id; });
    AgentKeychain::remove("hostProof:" + id);
    AgentKeychain::remove("peerpub:" + id);
    (void)CredentialStore::remove(codeItem(id));
    savedCodes_.erase(id);
    // Nobody waits on a forget: a failed write is logged and the next change writes the list again.
    (void)save();
    changed();
}

int PairedMacStore::observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

void PairedMacStore::removeObserver(int token) { observers_.remove(token); }

void PairedMacStore::changed() { observers_.notify(); }

bool PairedMacStore::save() {
    const auto text = encode(macs_);
    if (!text) {
        Log::error("PairedMacStore", "the paired-host list could not be encoded; nothing written");
        return false;
    }
    bool saved = true;
    for (const auto& m : macs_) {
        if (m.code.empty()) continue;
        const auto known = savedCodes_.find(m.id);
        if (known != savedCodes_.end() && known->second == m.code) continue;
        if (CredentialStore::set(codeItem(m.id), Bytes(m.code.begin(), m.code.end()))) {
            savedCodes_[m.id] = m.code;
            continue;
        }
        Log::error("PairedMacStore", "the pairing code for host " + m.id + " could not be stored");
        saved = false;
    }
    // A failed write keeps the list in memory and counts as not on disk: the next save tries again.
    if (savedList_ != *text) {
        if (AgentKeychain::set(*text, recordKey)) {
            savedList_ = *text;
        } else {
            Log::error("PairedMacStore", "the paired-host list could not be written");
            saved = false;
        }
    }
    return saved;
}

std::optional<std::string> PairedMacStore::encode(const std::vector<PairedMac>& macs) {
    try {
        json list = json::array();
        for (const auto& m : macs) {
            json o = {{"id", m.id}, {"name", m.name}, {"kind", m.kind}};
            if (m.host) o["host"] = *m.host;
            if (m.lastConnectedAt) o["lastConnectedAt"] = *m.lastConnectedAt;
            if (m.manualHost) o["manualHost"] = *m.manualHost;
            if (m.pairedKey) o["pairedKey"] = true;
            list.push_back(std::move(o));
        }
        return list.dump();
    } catch (const json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

std::optional<std::vector<PairedMac>> PairedMacStore::decode(const std::string& text) {
    const json list = json::parse(text, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return std::nullopt;
    std::vector<PairedMac> macs;
    for (const auto& o : list) {
        if (!o.is_object()) return std::nullopt;
        PairedMac m;
        for (auto [key, field] : {std::pair{"id", &m.id}, {"name", &m.name}, {"kind", &m.kind}}) {
            const auto it = o.find(key);
            if (it == o.end() || !it->is_string()) return std::nullopt;
            *field = it->get<std::string>();
        }
        bool valid = true;
        m.host = optionalString(o, "host", valid);
        m.manualHost = optionalString(o, "manualHost", valid);
        if (const auto code = optionalString(o, "code", valid)) m.code = *code;
        if (const auto it = o.find("lastConnectedAt"); it != o.end()) {
            if (!it->is_number()) return std::nullopt;
            m.lastConnectedAt = it->get<double>();
        }
        if (const auto it = o.find("pairedKey"); it != o.end()) {
            if (!it->is_boolean()) return std::nullopt;
            m.pairedKey = it->get<bool>();
        }
        if (!valid) return std::nullopt;
        macs.push_back(std::move(m));
    }
    return macs;
}
