#pragma once
// Where a connection goes or comes from: a host and port (an IP literal or a DNS name), or a
// DNS-SD service instance found by ServiceBrowser (resolved to an address when a connection starts).
// A value type, usable on any queue.

#include "Platform/Core/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>

class Endpoint {
public:
    enum class Kind { hostPort, service };

    Endpoint() = default;
    // `host` is an IPv4 or IPv6 literal (an IPv6 link-local one may carry its "%zone") or a name.
    static Endpoint hostPort(std::string host, uint16_t port);
    // A DNS-SD service instance. interfaceIndex 0 means any interface.
    static Endpoint service(std::string name, std::string type, std::string domain, uint32_t interfaceIndex = 0);

    Kind kind() const { return kind_; }
    bool isHostPort() const { return kind_ == Kind::hostPort; }
    bool isService() const { return kind_ == Kind::service; }

    // hostPort only (empty / 0 otherwise).
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    // The host without an IPv6 zone suffix ("fe80::1%eth0" -> "fe80::1").
    std::string hostWithoutZone() const;
    // True when the host is an IPv6 link-local literal (fe80::/10), the case where the zone matters.
    bool isLinkLocalIPv6() const;
    // The host's address bytes when it is an IP literal: 4 for IPv4 and for IPv4-mapped IPv6
    // (folded), 16 for other IPv6. Nothing for a name or a service.
    std::optional<Bytes> addressBytes() const;

    // service only (empty / 0 otherwise).
    const std::string& name() const { return name_; }
    const std::string& type() const { return type_; }
    const std::string& domain() const { return domain_; }
    uint32_t interfaceIndex() const { return interfaceIndex_; }

    // "192.0.2.1:52525", "[fe80::1%eth0]:52525", or "Office._corvex._tcp.local.".
    std::string description() const;

    bool operator==(const Endpoint&) const = default;

private:
    Kind kind_ = Kind::hostPort;
    std::string host_;
    uint16_t port_ = 0;
    std::string name_;
    std::string type_;
    std::string domain_;
    uint32_t interfaceIndex_ = 0;
};
