#include "CorvexKit/NetInfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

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

// /proc/net/route with the given lines under its header.
std::string routeTable(std::initializer_list<const char*> lines) {
    std::string text = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const char* line : lines) text += std::string(line) + "\n";
    return text;
}

TEST(NetInfo, DefaultRoutesFromRouteTable) {
    const std::string table = routeTable({
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0",
        "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0",
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0",  // on-link /24: no default
        "wg0\t00000000\t00000000\t0000\t0\t0\t50\t00000000\t0\t0\t0",    // not up
        "broken line",
        "br0\t0000000G\t00000000\t0001\t0\t0\t1\t00000000\t0\t0\t0",     // not hexadecimal
    });
    EXPECT_EQ(NetworkInterfaces::parseDefaultRoutes(table),
              (std::vector<DefaultRoute>{{"eth0", 100}, {"wlan0", 600}}));
    EXPECT_TRUE(NetworkInterfaces::parseDefaultRoutes("").empty());
    EXPECT_TRUE(NetworkInterfaces::parseDefaultRoutes(routeTable({})).empty());
}

TEST(NetInfo, LanAddressChoice) {
    const auto lo = v4("lo", 1, Kind::loopback, "127.0.0.1");
    const auto eth0 = v4("eth0", 2, Kind::physicalEthernet, "10.0.0.5");
    const auto wlan0 = v4("wlan0", 3, Kind::physicalWireless, "192.168.1.20");
    const auto br0 = v4("br0", 5, Kind::bridge, "192.168.2.1");
    const auto bond0 = v4("bond0", 6, Kind::other, "192.168.3.7");
    const auto vlan = v4("eth0.10", 7, Kind::other, "192.168.10.4");
    const auto veth = v4("veth1", 8, Kind::other, "172.17.0.1");
    const auto wg0 = v4("wg0", 9, Kind::tunnel, "10.8.0.2");
    const auto tailscale = v4("tailscale0", 10, Kind::tunnel, "100.100.1.2");
    struct Case {
        const char* what;
        std::vector<InterfaceAddress> interfaces;
        std::vector<DefaultRoute> routes;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        // Without a default route: wlan0 (index 3) is listed before eth0 (index 2), and the kernel's
        // first physical interface wins.
        {"first physical", {lo, wlan0, eth0}, {}, "10.0.0.5"},
        {"next physical before a bridge", {br0, v4("eth0", 2, Kind::physicalEthernet, "169.254.7.7"), wlan0}, {},
         "192.168.1.20"},
        {"bridge alone", {br0}, {}, "192.168.2.1"},
        // The interface carrying the default route, whatever its kind.
        {"default route on a bridge", {lo, eth0, br0}, {{"br0", 0}}, "192.168.2.1"},
        {"default route on a bond", {lo, bond0, br0}, {{"bond0", 100}}, "192.168.3.7"},
        {"default route on a VLAN", {lo, vlan}, {{"eth0.10", 0}}, "192.168.10.4"},
        {"lowest metric of several", {eth0, wlan0}, {{"eth0", 600}, {"wlan0", 100}}, "192.168.1.20"},
        {"same metric: physical ranking", {br0, wlan0, eth0}, {{"br0", 0}, {"wlan0", 0}, {"eth0", 0}},
         "10.0.0.5"},
        // A full-tunnel VPN keeps the LAN address; a route on an interface without an address is passed over.
        {"default route on a tunnel", {eth0, wg0}, {{"wg0", 0}, {"eth0", 100}}, "10.0.0.5"},
        {"routed interface without address", {bond0}, {{"eth1", 0}}, "192.168.3.7"},
        // No default route and nothing physical: any up interface with an address.
        {"veth only", {lo, veth}, {}, "172.17.0.1"},
        {"virtual before a tunnel", {wg0, bond0}, {}, "192.168.3.7"},
        {"tunnel as last resort", {lo, wg0}, {}, "10.8.0.2"},
        // Loopback never: not by its flag, its kind or its address, not even with the default route.
        {"loopback with the default route", {lo}, {{"lo", 0}}, std::nullopt},
        {"loopback address on another kind", {v4("dummy0", 4, Kind::other, "127.0.0.2")}, {}, std::nullopt},
        {"nothing usable",
         {lo, v4("eth0", 2, Kind::physicalEthernet, "10.0.0.5", false), tailscale,
          v4("wlan0", 3, Kind::physicalWireless, "169.254.1.1"), v4("br0", 5, Kind::bridge, "0.0.0.0")},
         {{"eth0", 0}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NetInfo::lanIPv4(c.interfaces, c.routes), c.expected);
    }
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

// The live listing can be read, and it shows what every network namespace of this machine has: the
// loopback interface, up, with 127.0.0.1, classified as loopback.
TEST(NetInfo, LiveListing) {
    const auto list = NetworkInterfaces::list();
    ASSERT_TRUE(list);
    const auto loopback = std::find_if(list->begin(), list->end(), [](const InterfaceAddress& a) {
        return a.family == InterfaceAddress::Family::ipv4 && a.text() == "127.0.0.1";
    });
    ASSERT_NE(loopback, list->end()) << "127.0.0.1 is not listed";
    EXPECT_EQ(loopback->name, "lo");
    EXPECT_TRUE(loopback->up);
    EXPECT_TRUE(loopback->loopback);
    EXPECT_EQ(loopback->kind, Kind::loopback);
}

}  // namespace
