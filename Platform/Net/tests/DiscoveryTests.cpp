// DNS-SD advertising, browsing and dialling a discovered service, against the private avahi-daemon
// that scripts/services/avahi.sh runs in its own network namespace.

#include "Platform/Net/Connection.h"
#include "Platform/Net/Listener.h"
#include "Platform/Net/ServiceAdvertiser.h"
#include "Platform/Net/ServiceBrowser.h"
#include "Platform/Net/testing/DiscoveryNamespace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;

class Waiter {
public:
    template <typename F>
    void change(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        f();
        cv_.notify_all();
    }
    template <typename P>
    bool waitFor(P predicate, std::chrono::seconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, predicate);
    }
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

const BrowseResult* find(const std::vector<BrowseResult>& results, const std::string& name) {
    for (const auto& r : results) {
        if (r.endpoint.name() == name) return &r;
    }
    return nullptr;
}

}  // namespace

TEST(Discovery, AdvertiserAndBrowserSeeEachOtherAndADiscoveredServiceCanBeDialled) {
    REQUIRE_DISCOVERY_DAEMON();
    EXPECT_TRUE(ServiceAdvertiser::daemonReachable());
    auto queue = DispatchQueue::create("test.discovery");
    Waiter w;

    // A TLS listener to dial once the service is found.
    ConnectionParameters params;
    params.presharedKey = Bytes(32, 7);
    auto created = Listener::create(params, ListenerOptions{0, ""});
    ASSERT_TRUE(created.listener);
    ConnectionPtr accepted;
    created.listener->setNewConnectionHandler([&](ConnectionPtr c) {
        c->start(queue);
        w.change([&] { accepted = c; });
    });
    created.listener->start(queue);

    const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    ServiceDescription description;
    description.name = "Orvane Test Host";
    description.port = *created.listener->port();
    description.txt = TxtRecord{{"kind", "macmini"}, {"id", id}};
    auto advertiser = ServiceAdvertiser::create(description);
    std::vector<DiscoveryState> advertiserStates;
    advertiser->setStateHandler([&](const DiscoveryState& s) { w.change([&] { advertiserStates.push_back(s); }); });
    advertiser->start(queue);

    auto browser = ServiceBrowser::create();
    std::vector<BrowseResult> results;
    bool browsing = false;
    browser->setStateHandler([&](const DiscoveryState& s) { w.change([&] { browsing = browsing || s.kind == DiscoveryState::ready; }); });
    browser->setResultsHandler([&](const std::vector<BrowseResult>& r) { w.change([&] { results = r; }); });
    browser->start(queue);

    ASSERT_TRUE(w.waitFor([&] {
        const auto* r = find(results, "Orvane Test Host");
        const bool registered = !advertiserStates.empty() && advertiserStates.back().kind == DiscoveryState::ready;
        return registered && browsing && r && r->txt;
    })) << "the advertised service never appeared with its TXT record";
    Endpoint found;
    {
        std::lock_guard<std::mutex> lock(w.mutex());
        EXPECT_EQ(advertiser->registeredName(), "Orvane Test Host");
        const auto* r = find(results, "Orvane Test Host");
        EXPECT_EQ(r->endpoint.type(), "_corvex._tcp");
        EXPECT_EQ(r->endpoint.domain(), "local.");
        EXPECT_EQ(r->txt->text("kind"), "macmini");
        EXPECT_EQ(r->txt->text("id"), id);
        found = r->endpoint;
    }

    // Dial the service endpoint: resolved through the daemon, then TLS as usual.
    auto connection = Connection::create(found, params);
    bool ready = false;
    connection->setStateHandler([&](const ConnectionState& s) { w.change([&] { ready = ready || s.kind == ConnectionState::ready; }); });
    connection->start(queue);
    ASSERT_TRUE(w.waitFor([&] { return ready && accepted; }));
    ASSERT_TRUE(connection->currentPath());
    EXPECT_EQ(connection->currentPath()->reach, PathReach::loopback);
    connection->cancel();

    // A second service with the same name (another machine, so other records) is renamed, not lost.
    ServiceDescription other = description;
    other.port = uint16_t(description.port + 1);
    auto twin = ServiceAdvertiser::create(other);
    bool twinReady = false;
    twin->setStateHandler([&](const DiscoveryState& s) { w.change([&] { twinReady = twinReady || s.kind == DiscoveryState::ready; }); });
    twin->start(queue);
    ASSERT_TRUE(w.waitFor([&] { return twinReady; }));
    EXPECT_NE(twin->registeredName(), "Orvane Test Host");
    twin->cancel();

    // Withdrawn: the service disappears from the browse results.
    advertiser->cancel();
    EXPECT_TRUE(w.waitFor([&] { return find(results, "Orvane Test Host") == nullptr; }))
        << "a withdrawn service stayed listed";

    browser->cancel();
    created.listener->cancel();
    queue->sync([] {});
}

// Runs in a fresh process (the bus address is read once per process), pointed at a bus that does
// not exist: both report that discovery is unavailable, and nothing crashes.
TEST(DiscoveryDeathTest, WithoutADaemonBothReportUnavailable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvane-no-bus", 1);
            auto queue = DispatchQueue::create("test.nodaemon");
            Waiter w;
            std::optional<DiscoveryState> advertised;
            std::optional<DiscoveryState> browsed;
            auto advertiser = ServiceAdvertiser::create(ServiceDescription{"Nobody", "_corvex._tcp", "local.", 1, {}});
            advertiser->setStateHandler([&](const DiscoveryState& s) { w.change([&] { advertised = s; }); });
            advertiser->start(queue);
            auto browser = ServiceBrowser::create();
            browser->setStateHandler([&](const DiscoveryState& s) { w.change([&] { browsed = s; }); });
            browser->start(queue);
            const bool reported = w.waitFor([&] { return advertised && browsed; }, 10s);
            const bool unavailable = reported && advertised->kind == DiscoveryState::waiting &&
                                     browsed->kind == DiscoveryState::waiting &&
                                     advertised->error == NetError::dns(DnsCode::serviceNotRunning) &&
                                     browsed->error == NetError::dns(DnsCode::serviceNotRunning);
            advertiser->cancel();
            browser->cancel();
            queue->sync([] {});
            std::_Exit(unavailable ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A system bus of the test's own on which no avahi-daemon runs: the readiness probe says the daemon is
// missing, and a browser waits with "service not running" (what the Connect page explains). Runs in a
// fresh process, which reads the bus address once.
TEST(DiscoveryDeathTest, OnABusWithoutTheDaemonTheProbeAndTheBrowserSaySo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this test again from the top: it uses the bus its parent started.
    constexpr const char* kBusVariable = "ORVANE_NO_DAEMON_BUS";
    std::string address;
    std::string root;
    pid_t busPid = 0;
    // The parent's bus and folder go whatever ends the test, a failed assertion included.
    struct Cleanup {
        std::string& root;
        pid_t& busPid;
        ~Cleanup() {
            if (root.empty()) return;
            unsetenv(kBusVariable);
            if (busPid > 0) ::kill(busPid, SIGTERM);
            std::filesystem::remove_all(root);
        }
    } cleanup{root, busPid};
    if (const char* started = std::getenv(kBusVariable)) {
        address = started;
    } else {
        char tmpl[] = "/tmp/orvane-nodaemon-XXXXXX";
        root = ::mkdtemp(tmpl);
        address = "unix:path=" + root + "/bus";
        {
            std::ofstream config(root + "/bus.conf");
            config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                      "<busconfig><type>system</type><listen>" << address << "</listen><auth>EXTERNAL</auth>"
                      "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                      "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        }
        const std::string pidFile = root + "/bus.pid";
        ASSERT_EQ(std::system(("dbus-daemon --fork --config-file=" + root + "/bus.conf --print-pid > " + pidFile).c_str()),
                  0);
        std::ifstream pidStream(pidFile);
        pidStream >> busPid;
        ASSERT_GT(busPid, 0);
        setenv(kBusVariable, address.c_str(), 1);
    }
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
            const bool probed = ServiceAdvertiser::daemonReachable();
            auto queue = DispatchQueue::create("test.nodaemon");
            Waiter w;
            std::optional<DiscoveryState> browsed;
            auto browser = ServiceBrowser::create();
            browser->setStateHandler([&](const DiscoveryState& s) { w.change([&] { browsed = s; }); });
            browser->start(queue);
            const bool reported = w.waitFor([&] { return browsed.has_value(); }, 10s);
            const bool waiting = reported && browsed->kind == DiscoveryState::waiting &&
                                 browsed->error == NetError::dns(DnsCode::serviceNotRunning);
            browser->cancel();
            queue->sync([] {});
            std::fprintf(stderr, "probe says reachable: %d; browser waits for the daemon: %d\n", int(probed),
                         int(waiting));
            std::_Exit(!probed && waiting ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
