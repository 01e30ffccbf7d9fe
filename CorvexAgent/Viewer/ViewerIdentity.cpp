#include "CorvexAgent/Viewer/ViewerIdentity.h"

#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "Platform/Crypto/Crypto.h"

namespace ViewerIdentity {

std::variant<Bytes, AuthError> sharedSecret(const Bytes& peerData) {
    if (!Crypto::isValidP256PublicKey(peerData)) return AuthError::badPeerKey;
    // TrustStore reads or creates the key under the identity lock both roles share.
    const auto key = TrustStore::privateKey();
    if (!key) return AuthError::noPrivateKey;
    auto secret = key->sharedSecret(peerData);
    if (!secret) return AuthError::noSharedSecret;
    return std::move(*secret);
}

bool rememberHostProof(const std::string& hostID) {
    const std::string record = hostProofRecord(hostID);
    if (AgentKeychain::get(record)) return true;
    return AgentKeychain::set(Bytes{1}, record);
}

}  // namespace ViewerIdentity
