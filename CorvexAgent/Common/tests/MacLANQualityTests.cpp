#include "CorvexAgent/Common/MacLANQuality.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

NetworkPath lanPath() {
    NetworkPath p;
    p.interfaces = {{"eth0", 2, InterfaceType::wiredEthernet}};
    p.reach = PathReach::lan;
    p.remoteEndpoint = Endpoint::hostPort("192.168.1.20", 52525);
    return p;
}

}  // namespace

TEST(MacLANQuality, OnlyAUsableCheapPathToANumericPeerOnTheSubnetIsDirect) {
    EXPECT_TRUE(MacLANQuality::isDirect(lanPath()));
    EXPECT_FALSE(MacLANQuality::isDirect(std::nullopt));

    struct Case {
        const char* name;
        std::function<void(NetworkPath&)> change;
    } cases[] = {
        {"unsatisfied", [](NetworkPath& p) { p.satisfied = false; }},
        {"expensive", [](NetworkPath& p) { p.expensive = true; }},
        {"constrained", [](NetworkPath& p) { p.constrained = true; }},
        {"other interface", [](NetworkPath& p) { p.interfaces.push_back({"veth0", 9, InterfaceType::other}); }},
        {"routed", [](NetworkPath& p) { p.reach = PathReach::routed; }},
        {"tunnel", [](NetworkPath& p) { p.reach = PathReach::tunnel; }},
        {"no remote", [](NetworkPath& p) { p.remoteEndpoint.reset(); }},
        {"host name", [](NetworkPath& p) { p.remoteEndpoint = Endpoint::hostPort("office.local", 52525); }},
        {"service", [](NetworkPath& p) { p.remoteEndpoint = Endpoint::service("Office", "_corvex._tcp", "local."); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkPath p = lanPath();
        c.change(p);
        EXPECT_FALSE(MacLANQuality::isDirect(p));
    }
    NetworkPath mapped = lanPath();
    mapped.remoteEndpoint = Endpoint::hostPort("::ffff:192.168.1.20", 52525);
    EXPECT_TRUE(MacLANQuality::isDirect(mapped));
}
