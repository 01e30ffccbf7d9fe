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
    const TcpParameters p = parameters(code, isRemote);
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
