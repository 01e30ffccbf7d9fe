#include "Platform/Net/Endpoint.h"

#include <arpa/inet.h>

#include <cstring>

Endpoint Endpoint::hostPort(std::string host, uint16_t port) {
    Endpoint e;
    e.kind_ = Kind::hostPort;
    e.host_ = std::move(host);
    e.port_ = port;
    return e;
}

Endpoint Endpoint::service(std::string name, std::string type, std::string domain, uint32_t interfaceIndex) {
    Endpoint e;
    e.kind_ = Kind::service;
    e.name_ = std::move(name);
    e.type_ = std::move(type);
    e.domain_ = std::move(domain);
    e.interfaceIndex_ = interfaceIndex;
    return e;
}

std::string Endpoint::hostWithoutZone() const {
    const auto percent = host_.find('%');
    return percent == std::string::npos ? host_ : host_.substr(0, percent);
}

bool Endpoint::isLinkLocalIPv6() const {
    if (!isHostPort()) return false;
    in6_addr a6{};
    if (inet_pton(AF_INET6, hostWithoutZone().c_str(), &a6) != 1) return false;
    return a6.s6_addr[0] == 0xfe && (a6.s6_addr[1] & 0xc0) == 0x80;
}

std::optional<Bytes> Endpoint::addressBytes() const {
    if (!isHostPort()) return std::nullopt;
    const std::string bare = hostWithoutZone();
    in_addr a4{};
    if (inet_pton(AF_INET, bare.c_str(), &a4) == 1) {
        const auto* p = reinterpret_cast<const uint8_t*>(&a4);
        return Bytes(p, p + 4);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
        static const uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(a6.s6_addr, mappedPrefix, 12) == 0) return Bytes(a6.s6_addr + 12, a6.s6_addr + 16);
        return Bytes(a6.s6_addr, a6.s6_addr + 16);
    }
    return std::nullopt;
}

std::string Endpoint::description() const {
    if (isService()) {
        return name_ + "." + type_ + "." + domain_;
    }
    if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
    return host_ + ":" + std::to_string(port_);
}
