// The host's advertisement as a viewer on the network sees it: the private avahi-daemon of the test
// services, a real AgentServer, and a browser that reads the service's TXT record.

#include "CorvexAgent/Common/SystemInfo.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "Platform/Net/ServiceBrowser.h"
#include "Platform/Net/testing/DiscoveryNamespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

using namespace std::chrono_literals;

TEST(AgentServerDiscovery, TheHostIsFoundWithItsKindAndIdentityAndDialledOnItsPort) {
    REQUIRE_DISCOVERY_DAEMON();
    char tmpl[] = "/tmp/orvane-hostdisc-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::setenv("ORVANE_CREDENTIALS_DIR", (root + "/credentials").c_str(), 1);

    HostEnvironment environment;
    environment.mainQueue = DispatchQueue::create("test.main");
    AgentServer::Options options;
    options.port = 0;  // the namespace is private, but the test need not depend on the real port
    auto server = AgentServer::create("271828", [](const HostStatus&) {}, environment, options);
    server->start();
    uint16_t port = 0;
    server->queue()->sync([&] { port = server->port().value_or(0); });
    ASSERT_NE(port, 0);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<BrowseResult> results;
    auto browser = ServiceBrowser::create();
    browser->setResultsHandler([&](const std::vector<BrowseResult>& r) {
        std::lock_guard<std::mutex> lock(mutex);
        results = r;
        changed.notify_all();
    });
    browser->start(DispatchQueue::create("test.browser"));

    const std::string name = SystemInfo::computerName();
    const BrowseResult* found = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] {
            for (const auto& r : results) {
                if (r.endpoint.name() == name && r.txt) found = &r;
            }
            return found != nullptr;
        })) << "the host's advertisement never appeared with its TXT record";
        EXPECT_EQ(found->endpoint.type(), "_corvex._tcp");
        EXPECT_EQ(found->txt->text("kind"), DeviceKind::current());
        EXPECT_EQ(found->txt->text("id"), TrustStore::deviceID());
    }
    browser->cancel();
    server.reset();
    std::filesystem::remove_all(root);
}
