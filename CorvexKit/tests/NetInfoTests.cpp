#include "CorvexKit/NetInfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using Kind = InterfaceAddress::Kind;

InterfaceAddress v4(const char* name, uint32_t index, Kind kind, const char* address, bool up = true) {
    InterfaceAddress a;
    a.name = name;
    a.index = index;
    a.kind = kind;
    a.up = up;
    a.loopback = kind == Kind::loopback;
    a.family = InterfaceAddress::Family::ipv4;
    a.address.resize(4);
    EXPECT_EQ(::inet_pton(AF_INET, address, a.address.data()), 1);
    return a;
}

InterfaceAddress v6(const char* name, uint32_t index, Kind kind, const char* address) {
    InterfaceAddress a = v4(name, index, kind, "0.0.0.0");
    a.family = InterfaceAddress::Family::ipv6;
    a.address.resize(16);
    EXPECT_EQ(::inet_pton(AF_INET6, address, a.address.data()), 1);
    return a;
}

TEST(NetInfo, TailscaleAddressText) {
    struct Case { const char* text; bool expected; };
    const Case cases[] = {
        {"100.64.0.1", true},          {"100.127.255.255", true},   {" 100.101.102.103 ", true},
        {"100.64.0.1.", true},         {"100.064.0.1", true},       {"100.128.0.1", false},
        {"100.63.255.255", false},     {"100.64.1", false},         {"100.64.0.1.5", false},
        {"100.64.x.1", false},         {"10.0.0.1", false},         {"100.64..1", false},
        {"100.64.0.256", false},       {"fd7a:115c:a1e0::1", true}, {"[FD7A:115C:A1E0:AB12::5]", true},
        {"fd7a:115c:a1e0::1%tailscale0", true},                     {"fd7a:115c:a1e1::1", false},
        {"fe80::1", false},            {"not:an:address", false},   {"laptop.tail1234.ts.net", true},
        {"Laptop.Tail1234.TS.NET.", true},                          {".ts.net", false},
        {"example.com", false},        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NetInfo::isTailscaleAddress(c.text), c.expected);
    }
    EXPECT_TRUE(NetInfo::isTailscaleAddress("box.corp.example", ".corp.example"));
}

TEST(NetInfo, ExcludedLanAddresses) {
    for (uint32_t a : {0x7F000001u, 0u, 0xA9FE0304u, 0x64640001u}) EXPECT_TRUE(NetInfo::isExcludedLANAddress(a)) << a;
    for (uint32_t a : {0xC0A80101u, 0x0A000001u, 0x7EFFFFFFu}) EXPECT_FALSE(NetInfo::isExcludedLANAddress(a)) << a;
}

TEST(NetInfo, LanAddressRanking) {
    // wlan0 (index 3) is listed before eth0 (index 2): the kernel's first physical interface wins.
    EXPECT_EQ(NetInfo::lanIPv4({v4("lo", 1, Kind::loopback, "127.0.0.1"),
                                v4("wlan0", 3, Kind::physicalWireless, "192.168.1.20"),
                                v4("eth0", 2, Kind::physicalEthernet, "10.0.0.5")}),
              "10.0.0.5");
    // The primary interface without a usable address: the next physical one, before a bridge.
    EXPECT_EQ(NetInfo::lanIPv4({v4("br0", 5, Kind::bridge, "192.168.2.1"),
                                v4("eth0", 2, Kind::physicalEthernet, "169.254.7.7"),
                                v4("wlan0", 3, Kind::physicalWireless, "192.168.1.20")}),
              "192.168.1.20");
    EXPECT_EQ(NetInfo::lanIPv4({v4("br0", 5, Kind::bridge, "192.168.2.1")}), "192.168.2.1");
    EXPECT_EQ(NetInfo::lanIPv4({v4("eth0", 2, Kind::physicalEthernet, "10.0.0.5", false),
                                v4("tailscale0", 9, Kind::tunnel, "100.100.1.2"),
                                v4("veth1", 7, Kind::other, "172.17.0.1"),
                                v4("wlan0", 3, Kind::physicalWireless, "169.254.1.1")}),
              std::nullopt);
}

TEST(NetInfo, TunnelAddresses) {
    const std::vector<InterfaceAddress> both{v6("tailscale0", 9, Kind::tunnel, "fd7a:115c:a1e0::9"),
                                             v4("tailscale0", 9, Kind::tunnel, "100.100.1.2")};
    EXPECT_EQ(NetInfo::localTailscaleAddress(both), "100.100.1.2");
    EXPECT_EQ(NetInfo::localTailscaleAddress({both[1], both[0]}), "100.100.1.2");
    EXPECT_EQ(NetInfo::localTailscaleAddress({both[0], v6("tailscale0", 9, Kind::tunnel, "fd7a:115c:a1e0::a")}),
              "fd7a:115c:a1e0::a");
    // Only the VPN interface counts, and only tunnel-range addresses on it.
    EXPECT_EQ(NetInfo::localTailscaleAddress({v4("eth0", 2, Kind::physicalEthernet, "100.100.1.2"),
                                              v4("tailscale0", 9, Kind::tunnel, "10.1.1.1")}),
              std::nullopt);

    EXPECT_EQ(NetInfo::tailscaleIPv4({v4("eth0", 2, Kind::physicalEthernet, "10.0.0.5"),
                                      v4("tun3", 8, Kind::tunnel, "100.90.0.3", false)}),
              "100.90.0.3");
    EXPECT_EQ(NetInfo::tailscaleIPv4({v4("eth0", 2, Kind::physicalEthernet, "100.128.0.1")}), std::nullopt);
}

// The live listing can be read, and loopback (present unless the test runs in a bare namespace)
// is classified and printed as such.
TEST(NetInfo, LiveListing) {
    const auto list = NetworkInterfaces::list();
    ASSERT_TRUE(list);
    for (const InterfaceAddress& a : *list) {
        if (!a.loopback || a.family != InterfaceAddress::Family::ipv4) continue;
        EXPECT_EQ(a.kind, Kind::loopback);
        EXPECT_EQ(a.text().rfind("127.", 0), 0u);
    }
    EXPECT_NE(NetInfo::lanIPv4().value_or("").rfind("127.", 0), 0u);
}

}  // namespace
