// A neighbour announcing itself with a paired host's identifier, as seen through the test services'
// private avahi-daemon: the viewer lists it as the paired host and dials it on a click. The stranger
// knows no key; it records the handshake and tries every pairing code against it offline. With a host
// that took the paired key, nothing it recorded opens with any code.

#include "SettleSession.h"
#include "CorvexAgent/Common/AgentKeychain.h"
#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"
#include "CorvexAgent/Viewer/ViewerIdentity.h"
#include "CorvexKit/CVConstants.h"
#include "CorvexKit/Pairing.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Net/ServiceAdvertiser.h"
#include "Platform/Net/testing/DiscoveryNamespace.h"
#include "Platform/Net/testing/HandshakeRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kCode = "314159";

// Every code from 000000 to 999999 whose key opens the record, searched on a few threads.
std::vector<std::string> codesThatFit(const HandshakeRecorder::Recorded& recorded, double* seconds) {
    const auto started = std::chrono::steady_clock::now();
    const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::future<std::vector<std::string>>> parts;
    for (unsigned t = 0; t < threads; ++t) {
        parts.push_back(std::async(std::launch::async, [&recorded, t, threads] {
            HandshakeRecorder::KeyTester tester(recorded);
            std::vector<std::string> found;
            for (uint32_t value = t; value < 1000000; value += threads) {
                const std::string code = Pairing::formatCode(value);
                if (tester.fits(Pairing::pskMaterial(code).key)) found.push_back(code);
            }
            return found;
        }));
    }
    std::vector<std::string> all;
    for (auto& part : parts) {
        auto found = part.get();
        all.insert(all.end(), found.begin(), found.end());
    }
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return all;
}

class ImpersonatedHost : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        REQUIRE_DISCOVERY_DAEMON();
        char tmpl[] = "/tmp/orvane-impersonated-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
        defaults_ = std::make_unique<UserDefaults>(root_ + "/defaults.json");
        main_ = DispatchQueue::create("test.main");
    }
    void TearDown() override {
        if (coordinator_) {
            main_->sync([&] {
                coordinator_->disconnectAll();
                coordinator_.reset();
            });
        }
        if (advertiser_) advertiser_->cancel();
        main_->sync([] {});
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    std::string root_;
    std::unique_ptr<UserDefaults> defaults_;
    DispatchQueuePtr main_;
    std::shared_ptr<ViewerCoordinator> coordinator_;
    std::shared_ptr<ServiceAdvertiser> advertiser_;
};

// Before: a viewer whose record keys its connections by the code gives the code away to the first
// stranger that answers. After: the paired key leaves the stranger nothing to try codes against, the
// viewer names the paired identity, and it says the computer could not prove who it is.
TEST_P(ImpersonatedHost, TheStrangerFindsNoCodeInWhatAPairedViewerSends) {
    const bool pairedKey = GetParam();
    // Each run has a host and a name of its own: the previous run's withdrawal may still be on its way.
    const std::string hostID = pairedKey ? "5D1C0E7A-0B7E-4A43-9C55-6A1F0D2B9E12" : "5D1C0E7A-0B7E-4A43-9C55-6A1F0D2B9E11";
    // The viewer paired with the real host earlier: the host's key and the code are stored.
    const auto realHost = Crypto::P256PrivateKey::generate();
    ASSERT_TRUE(realHost);
    ASSERT_TRUE(AgentKeychain::set(realHost->publicKeyRaw(), ViewerIdentity::peerKeyRecord(hostID)));
    auto store = std::make_shared<PairedMacStore>();
    const std::string name = pairedKey ? "Studio B" : "Studio A";
    PairedMac record{hostID, name, "macmini", kCode, std::nullopt, PairedMac::now(), std::nullopt, pairedKey};
    ASSERT_TRUE(store->upsert(record));

    // The stranger announces the paired host's identifier from its own port.
    HandshakeRecorder::FakeHost stranger;
    ASSERT_NE(stranger.port(), 0);
    ServiceDescription description;
    description.name = name;
    description.port = stranger.port();
    description.txt = TxtRecord{{"kind", "macmini"}, {"id", hostID}};
    advertiser_ = ServiceAdvertiser::create(description);
    ASSERT_TRUE(advertiser_);
    advertiser_->start(DispatchQueue::create("test.advertiser"));
    auto recording = std::async(std::launch::async, [&stranger] { return stranger.recordOne(30s); });

    ViewerCoordinator::Dependencies d;
    d.browser = MacBrowser::create([] { return ServiceBrowser::create(); }, main_, TrustStore::deviceID());
    d.paired = store;
    d.makeSession = [this](const ConnectTarget& target) {
        return ViewerSession::create(target, loopbackViewerEnvironment(main_, defaults_.get()));
    };
    d.mainQueue = main_;
    main_->sync([&] { coordinator_ = ViewerCoordinator::create(d); });

    // Listed as the paired host, online: the user clicks it.
    bool listed = false;
    for (int i = 0; i < 1000 && !listed; ++i) {
        main_->sync([&] { listed = coordinator_->isNearby(record); });
        if (!listed) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(listed) << "the stranger's announcement never reached the viewer";
    std::shared_ptr<ViewerSession> session;
    main_->sync([&] {
        coordinator_->connect(record);
        session = coordinator_->sessions().empty() ? nullptr : coordinator_->sessions().back();
    });
    ASSERT_TRUE(session);

    const std::optional<HandshakeRecorder::Recorded> recorded = recording.get();
    const ViewerPhase phase = settleSession(main_, session);
    ASSERT_TRUE(recorded) << "the viewer never dialled the stranger: " << phase.text;
    EXPECT_EQ(phase.kind, ViewerPhase::failed);

    double seconds = 0;
    const std::vector<std::string> fits = codesThatFit(*recorded, &seconds);
    std::printf("impersonation (%s): identity \"%s\"; %zu of 1000000 codes open the recorded handshake (%.2f s)\n",
                pairedKey ? "paired key" : "code", recorded->identity.c_str(), fits.size(), seconds);
    if (!pairedKey) {
        // The search is sound: it finds the code the viewer used.
        EXPECT_EQ(recorded->identity, "corvex");
        EXPECT_EQ(fits, std::vector<std::string>{kCode});
        return;
    }
    EXPECT_EQ(recorded->identity, "orvane-paired-1:" + TrustStore::deviceID());
    EXPECT_TRUE(fits.empty()) << fits.front();
    EXPECT_EQ(phase.text, L10n::t("这个地址上的电脑无法证明它就是你配对过的「%@」。如果「%@」重装过，请在它的菜单里选「忘记这台 Mac」，再重新配对。",
                                  {name, name}));
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfter, ImpersonatedHost, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "PairedKey" : "Code"; });

}  // namespace
