#pragma once
// For integration tests that advertise or browse: enters the private network namespace of the test
// avahi-daemon (scripts/services/avahi.sh) before any thread exists, so every socket and thread of
// the test process lives in it and nothing is announced on the machine's real interfaces.
//
// Include it in exactly one source file of a test binary; it registers itself with GoogleTest.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class DiscoveryNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        const char* netns = variable("ORVANE_TEST_NETNS");
        const char* bus = variable("ORVANE_TEST_DBUS_SYSTEM");
        if (!netns || !bus) return;
        const std::string path = std::string("/run/netns/") + netns;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << "cannot open " << path;
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << "cannot enter " << path << " (needs root)";
        close(fd);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus, 1);
        entered = true;
    }
    static inline bool entered = false;

private:
    static const char* variable(const char* name) {
        const char* value = std::getenv(name);
        return value && *value ? value : nullptr;
    }
};

inline const auto* const discoveryNamespaceRegistration = ::testing::AddGlobalTestEnvironment(new DiscoveryNamespace);

#define REQUIRE_DISCOVERY_DAEMON()                                                                        \
    if (!DiscoveryNamespace::entered) {                                                                   \
        FAIL() << "ORVANE_TEST_NETNS / ORVANE_TEST_DBUS_SYSTEM not set: run through scripts/test, which " \
                  "starts the private avahi-daemon (scripts/services/avahi.sh)";                           \
    }
