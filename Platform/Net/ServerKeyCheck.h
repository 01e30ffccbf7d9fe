#pragma once
// A listener connection's side of its owner's key lookup and key-check gate (TransportParameters.h),
// the same for TLS and QUIC: which key a client's named identity gets, whether the gate lets it be
// checked, and the one report of how that check ended. Used on the connection's own thread only.

#include "Platform/Core/Bytes.h"
#include "Platform/Net/Endpoint.h"
#include "Platform/Net/TransportParameters.h"

#include <cstddef>
#include <optional>
#include <string>

class ServerKeyCheck {
public:
    // The key to check the client's binder against for the identity it named: the lookup's, when the
    // parameters have one, else `presharedKey` for `pskIdentity` alone. Nothing refuses the client:
    // an identity without a key (or with one longer than `maxKeySize`), or one the gate refuses
    // (refused() then says so). The gate is asked once per handshake.
    std::optional<Bytes> keyFor(const PskLookup& lookup, const std::string& pskIdentity, const Bytes& presharedKey,
                                const KeyCheckGate& gate, const Endpoint& source, const std::string& identity,
                                size_t maxKeySize);
    // Tells the gate how a check it let begin ended; only the first call after a begin does.
    void end(const KeyCheckGate& gate, const Endpoint& source, KeyCheckEnd how);

    bool refused() const { return refused_; }
    // The identity a key was given for; empty until then.
    const std::string& identity() const { return identity_; }

private:
    bool open_ = false;     // the gate let the key be checked and has not heard the end
    bool refused_ = false;  // the gate refused it
    std::string identity_;
};
