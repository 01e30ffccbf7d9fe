#include "CorvexKit/Pairing.h"

#include "CorvexKit/ProtocolLabels.h"
#include "Platform/Crypto/Crypto.h"

namespace Pairing {

std::optional<std::string> makeCode() {
    const std::optional<uint64_t> draw = Crypto::randomUniform(1000000);
    if (!draw) return std::nullopt;
    return formatCode(uint32_t(*draw));
}

std::string formatCode(uint32_t value) {
    std::string text = std::to_string(value % 1000000);
    return std::string(6 - text.size(), '0') + text;
}

PskMaterial pskMaterial(const std::string& code) {
    Bytes input = bytesOf(ProtocolLabels::pskDerivation);
    input.insert(input.end(), code.begin(), code.end());
    const Crypto::Digest digest = Crypto::sha256(input);
    return PskMaterial{Bytes(digest.begin(), digest.end()), bytesOf(pskIdentity)};
}

std::optional<PskMaterial> pairedPskMaterial(const Bytes& shared, const std::string& viewerDeviceID) {
    if (viewerDeviceID.empty() || ProtocolLabels::pairedIdentityPrefix.size() + viewerDeviceID.size() > maxIdentityLength) {
        return std::nullopt;
    }
    const std::string identity = std::string(ProtocolLabels::pairedIdentityPrefix) + viewerDeviceID;
    const Bytes identityBytes = bytesOf(identity);
    auto key = Crypto::hkdfSha256(shared, identityBytes, bytesOf(ProtocolLabels::pairedKey), 32);
    if (!key) return std::nullopt;
    return PskMaterial{std::move(*key), identityBytes};
}

std::optional<std::string> pairedViewer(std::string_view identity) {
    const std::string_view prefix = ProtocolLabels::pairedIdentityPrefix;
    if (identity.size() <= prefix.size() || identity.size() > maxIdentityLength || identity.substr(0, prefix.size()) != prefix) {
        return std::nullopt;
    }
    return std::string(identity.substr(prefix.size()));
}

TlsParameters tlsOptions(const std::string& code) {
    TlsParameters tls;
    tls.psk = pskMaterial(code);
    return tls;
}

TcpParameters parameters(const std::string& code, bool isRemote) {
    TcpParameters p;
    p.tls = tlsOptions(code);
    // The host keeps an idle viewer longer (25 s) than a viewer waits for an unresponsive host (8 s).
    if (isRemote) {
        p.keepAliveIdleSeconds = 6;
        p.keepAliveIntervalSeconds = 4;
        p.keepAliveCount = 5;
        p.connectionDropTimeSeconds = 25;
    } else {
        p.keepAliveIdleSeconds = 2;
        p.keepAliveIntervalSeconds = 2;
        p.keepAliveCount = 3;
        p.connectionDropTimeSeconds = 8;
    }
    return p;
}

QuicParameters quicParameters(const std::string& code) {
    QuicParameters q;
    q.psk = pskMaterial(code);
    return q;
}

ConnectionParameters connectionParameters(const std::string& code, bool isRemote) {
    return connectionParameters(pskMaterial(code), isRemote);
}

ConnectionParameters connectionParameters(const PskMaterial& psk, bool isRemote) {
    TcpParameters p = parameters(std::string(), isRemote);
    p.tls.psk = psk;
    ConnectionParameters out;
    out.presharedKey = p.tls.psk.key;
    out.pskIdentity = stringOf(p.tls.psk.identity);
    out.tcp.noDelay = p.noDelay;
    out.tcp.keepAlive = p.keepAlive;
    out.tcp.keepAliveIdleSeconds = p.keepAliveIdleSeconds;
    out.tcp.keepAliveIntervalSeconds = p.keepAliveIntervalSeconds;
    out.tcp.keepAliveCount = p.keepAliveCount;
    out.tcp.dropTimeSeconds = p.connectionDropTimeSeconds;
    out.tcp.interactiveVideo = p.serviceClass == ServiceClass::interactiveVideo;
    return out;
}

QuicListenerParameters quicListenerParameters(const std::string& code) {
    const QuicParameters q = quicParameters(code);
    QuicListenerParameters out;
    out.presharedKey = q.psk.key;
    out.pskIdentity = stringOf(q.psk.identity);
    out.alpn = q.alpn;
    out.idleTimeoutMilliseconds = q.idleTimeoutMs;
    out.interactiveVideo = q.serviceClass == ServiceClass::interactiveVideo;
    return out;
}

bool applyQUICKeepalive(const ConnectionPtr& connection) {
    return connection && connection->setQuicKeepAlive(QuicParameters{}.keepAliveIntervalSeconds);
}

}  // namespace Pairing
