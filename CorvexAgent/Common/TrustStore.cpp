#include "CorvexAgent/Common/TrustStore.h"

#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexKit/DeviceAuth.h"
#include "Platform/Core/CivilTime.h"
#include "Platform/Core/CredentialStore.h"
#include "Platform/Core/Log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace TrustStore {
namespace {

constexpr const char* kPrivateKeyItem = "device-private-key";

std::mutex& identityLock() {
    static std::mutex lock;
    return lock;
}

std::mutex& listLock() {
    static std::mutex lock;
    return lock;
}

std::optional<std::string> newUUID() {
    auto bytes = Crypto::randomBytes(16);
    if (!bytes) return std::nullopt;
    (*bytes)[6] = uint8_t(((*bytes)[6] & 0x0F) | 0x40);
    (*bytes)[8] = uint8_t(((*bytes)[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[(*bytes)[i] >> 4]);
        out.push_back(hex[(*bytes)[i] & 15]);
    }
    return out;
}

std::vector<std::string> splitIDs(const std::string& text) {
    std::vector<std::string> ids;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) ids.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return ids;
}

std::string joinIDs(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out.push_back(',');
        out += id;
    }
    return out;
}

std::vector<std::string> trustedIDs() {
    const auto text = AgentKeychain::getString("trustedIDs");
    return text ? splitIDs(*text) : std::vector<std::string>{};
}

}  // namespace

std::string iso8601(int64_t t) {
    const CivilTime::DateTime c = CivilTime::civilFromSeconds(t);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

std::optional<int64_t> parseIso8601(const std::string& text) {
    int y, mo, d, h, mi, s;
    char z = 0;
    int consumed = 0;
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &y, &mo, &d, &h, &mi, &s, &z, &consumed) != 7 ||
        consumed != 20 || z != 'Z') {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) {
        return std::nullopt;
    }
    return CivilTime::daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600 + mi * 60 + s;
}

std::string deviceID() {
    std::lock_guard<std::mutex> lock(identityLock());
    if (auto stored = AgentKeychain::getString("macDeviceID"); stored && !stored->empty()) return *stored;
    auto fresh = newUUID();
    if (!fresh) {
        // Without a secure random source there is no identity to hand out; peers refuse an empty one.
        Log::fault("TrustStore", "secure random source failed; no device identifier");
        return {};
    }
    if (!AgentKeychain::set(*fresh, "macDeviceID")) {
        Log::error("TrustStore", "could not store the device identifier");
    }
    return *fresh;
}

std::optional<Crypto::P256PrivateKey> privateKey() {
    std::lock_guard<std::mutex> lock(identityLock());
    if (auto raw = CredentialStore::get(kPrivateKeyItem)) {
        if (auto key = Crypto::P256PrivateKey::fromRaw(*raw)) return key;
    }
    if (auto legacy = AgentKeychain::get("macPrivateKey"); legacy && legacy->size() == 32) {
        if (auto key = Crypto::P256PrivateKey::fromRaw(*legacy)) {
            if (CredentialStore::set(kPrivateKeyItem, *legacy)) {
                AgentKeychain::remove("macPrivateKey");
            } else {
                Log::error("TrustStore", "could not move the legacy private key into the credential store");
            }
            return key;
        }
    }
    auto key = Crypto::P256PrivateKey::generate();
    if (!key) {
        Log::fault("TrustStore", "could not generate a private key");
        return std::nullopt;
    }
    if (!CredentialStore::set(kPrivateKeyItem, key->rawRepresentation())) {
        Log::error("TrustStore", "could not store the private key; refusing to use a key that would not last");
        return std::nullopt;
    }
    return key;
}

std::optional<Bytes> publicKeyData() {
    auto key = privateKey();
    if (!key) return std::nullopt;
    return key->publicKeyRaw();
}

Enrollment enrollment(const Bytes& offeredKey, const std::optional<Bytes>& trustedKey) {
    if (!Crypto::isValidP256PublicKey(offeredKey)) return Enrollment::invalidKey;
    if (trustedKey && *trustedKey == offeredKey) return Enrollment::alreadyTrusted;
    return Enrollment::needsApproval;
}

std::optional<Bytes> sharedSecret(const std::string& id) {
    const auto stored = AgentKeychain::get("trust:" + id);
    if (!stored || !Crypto::isValidP256PublicKey(*stored)) return std::nullopt;
    auto key = privateKey();
    if (!key) return std::nullopt;
    return key->sharedSecret(*stored);
}

std::optional<Bytes> hostProof(const std::string& id, const Bytes& viewerNonce, const Bytes& hostNonce) {
    const auto shared = sharedSecret(id);
    if (!shared) return std::nullopt;
    return DeviceAuth::hostProof(*shared, viewerNonce, hostNonce);
}

bool verify(const std::string& id, const Bytes& nonce, const Bytes& hmac) {
    const auto shared = sharedSecret(id);
    if (!shared) return false;
    const auto key = DeviceAuth::deriveKey(*shared);
    return key && DeviceAuth::verify(*key, nonce, hmac);
}

bool isAcceptableDeviceID(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    return std::none_of(id.begin(), id.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == ',' || u < 0x20 || u == 0x7f;
    });
}

bool trust(const std::string& id, const std::string& name, const Bytes& publicKey) {
    if (!isAcceptableDeviceID(id)) return false;
    std::lock_guard<std::mutex> lock(listLock());
    const bool written = AgentKeychain::set(publicKey, "trust:" + id) && AgentKeychain::set(name, "trustname:" + id) &&
                         AgentKeychain::set(iso8601(int64_t(std::time(nullptr))), "trustsince:" + id);
    if (!written) return false;
    auto ids = trustedIDs();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
        if (!AgentKeychain::set(joinIDs(ids), "trustedIDs")) {
            // Not listed means not manageable in the settings: undo rather than leave a hidden trust.
            AgentKeychain::remove("trust:" + id);
            return false;
        }
    }
    return true;
}

void revoke(const std::string& id) {
    std::lock_guard<std::mutex> lock(listLock());
    AgentKeychain::remove("trust:" + id);
    AgentKeychain::remove("trustname:" + id);
    AgentKeychain::remove("trustsince:" + id);
    auto ids = trustedIDs();
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    if (!AgentKeychain::set(joinIDs(ids), "trustedIDs")) Log::error("TrustStore", "could not rewrite the trusted list");
}

std::vector<TrustedDevice> trustedDevices() {
    std::vector<TrustedDevice> out;
    for (const auto& id : trustedIDs()) {
        TrustedDevice device;
        device.id = id;
        device.name = AgentKeychain::getString("trustname:" + id).value_or(id);
        const auto since = AgentKeychain::getString("trustsince:" + id);
        device.since = since ? parseIso8601(*since).value_or(distantPast) : distantPast;
        out.push_back(std::move(device));
    }
    return out;
}

}  // namespace TrustStore
