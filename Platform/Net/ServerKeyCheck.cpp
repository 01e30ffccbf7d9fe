#include "Platform/Net/ServerKeyCheck.h"

std::optional<Bytes> ServerKeyCheck::keyFor(const PskLookup& lookup, const std::string& pskIdentity,
                                            const Bytes& presharedKey, const KeyCheckGate& gate, const Endpoint& source,
                                            const std::string& identity, size_t maxKeySize) {
    std::optional<Bytes> key;
    if (lookup) {
        key = lookup(source, identity);
    } else if (identity == pskIdentity) {
        key = presharedKey;
    }
    if (!key || key->empty() || key->size() > maxKeySize) return std::nullopt;
    // The owner decides before the binder is checked, so a refused client learns nothing of its key.
    if (!open_ && gate.begin) {
        if (!gate.begin(source, identity)) {
            refused_ = true;
            return std::nullopt;
        }
        open_ = true;
    }
    identity_ = identity;
    return key;
}

void ServerKeyCheck::end(const KeyCheckGate& gate, const Endpoint& source, KeyCheckEnd how) {
    if (!open_) return;
    open_ = false;
    if (gate.end) gate.end(source, how);
}
