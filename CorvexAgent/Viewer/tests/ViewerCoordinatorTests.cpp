#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/FakeConnection.h"
#include "Platform/Fake/ManualLoop.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class FakeBrowse final : public ServiceBrowser {
public:
    void setStateHandler(StateHandler h) override { state = std::move(h); }
    void setResultsHandler(ResultsHandler h) override { results = std::move(h); }
    void start(DispatchQueuePtr) override { started = true; }
    void cancel() override { cancelled = true; }
    StateHandler state;
    ResultsHandler results;
    bool started = false, cancelled = false;
};

BrowseResult service(const std::string& name, std::optional<std::string> id, std::string kind = "imac") {
    BrowseResult r;
    r.endpoint = Endpoint::service(name, "_corvex._tcp", "local.");
    if (id) r.txt = TxtRecord{{"kind", kind}, {"id", *id}};
    return r;
}

class FakeWindow final : public SessionWindow {
public:
    explicit FakeWindow(int* presents) : presents_(presents) {}
    bool hasWindow() const override { return true; }
    void present() override { ++*presents_; }
    void setWillClose(std::function<void()> handler) override { close = std::move(handler); }
    std::function<void()> close;

private:
    int* presents_;
};

class FakeWindows final : public SessionWindowFactory {
public:
    std::unique_ptr<SessionWindow> makeWindow(const std::shared_ptr<ViewerSession>&) override {
        auto w = std::make_unique<FakeWindow>(&presents);
        made.push_back(w.get());
        return w;
    }
    std::vector<FakeWindow*> made;
    int presents = 0;
};

class DiscoveryTest : public ::testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/orvane-coordinator-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
        ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/credentials").c_str(), 1);
        defaults_ = std::make_unique<UserDefaults>(root_ + "/defaults.json");
        main_ = loop_.makeQueue("main");
        net_ = loop_.makeQueue("orvane.viewer.net");
        decode_ = loop_.makeQueue("orvane.viewer.decode");
        browser_ = MacBrowser::create(
            [this] {
                auto b = std::make_shared<FakeBrowse>();
                browses_.push_back(b);
                return b;
            },
            main_, "SELF");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    FakeBrowse& browse() { return *browses_.back(); }
    void report(std::vector<BrowseResult> results) {
        browse().results(results);
        loop_.runReady();
    }
    void state(DiscoveryState s) {
        browse().state(s);
        loop_.runReady();
    }

    std::shared_ptr<ViewerCoordinator> makeCoordinator() {
        ViewerCoordinator::Dependencies d;
        d.browser = browser_;
        d.paired = std::make_shared<PairedMacStore>();
        d.windows = windows_;
        d.mainQueue = main_;
        d.makeSession = [this](const ConnectTarget& t) {
            targets_.push_back(t);
            ViewerSessionEnvironment env;
            env.netQueue = net_;
            env.mainQueue = main_;
            env.decodeQueue = decode_;
            env.defaults = defaults_.get();
            env.makeConnection = [this](const Endpoint& e, const ConnectionParameters&) -> ConnectionPtr {
                if (failDials_) {
                    auto pair = FakeConnection::makePair(Endpoint::hostPort("192.0.2.9", 1), e,
                                                         NetError::tls(TlsAlert::badRecordMac));
                    pair.server->start(net_);
                    servers_.push_back(pair.server);
                    return pair.client;
                }
                return FakeConnection::unreachable(e);
            };
            return ViewerSession::create(t, env);
        };
        return ViewerCoordinator::create(d);
    }

    std::string root_;
    std::unique_ptr<UserDefaults> defaults_;
    ManualLoop loop_;
    DispatchQueuePtr main_, net_, decode_;
    std::shared_ptr<MacBrowser> browser_;
    std::vector<std::shared_ptr<FakeBrowse>> browses_;
    std::shared_ptr<FakeWindows> windows_ = std::make_shared<FakeWindows>();
    std::vector<ConnectTarget> targets_;
    bool failDials_ = false;
    std::vector<std::shared_ptr<FakeConnection>> servers_;
};

PairedMac pairedRecord() { return PairedMac{"HOST-1", "Studio", "macstudio", "123456", "192.168.1.20", 100, std::nullopt}; }

}  // namespace

TEST(MacBrowserOrder, NamesCompareWithoutCaseAndDigitsByValue) {
    EXPECT_TRUE(MacBrowser::nameLess("mac 9", "Mac 10"));
    EXPECT_FALSE(MacBrowser::nameLess("Mac 10", "mac 9"));
    EXPECT_TRUE(MacBrowser::nameLess("alpha", "Beta"));
    EXPECT_TRUE(MacBrowser::nameLess("Mac", "Mac 2"));
    EXPECT_FALSE(MacBrowser::nameLess("mac", "MAC"));
}

TEST_F(DiscoveryTest, HoldersStartAndStopOneBrowse) {
    browser_->start();
    browser_->start();
    EXPECT_EQ(browses_.size(), 1u);
    browser_->stop();
    browser_->addUser();
    browser_->addUser();
    browser_->removeUser();
    EXPECT_FALSE(browse().cancelled);
    report({service("Office", std::string("A"))});
    browser_->stop();  // whatever the holders say
    EXPECT_TRUE(browse().cancelled);
    EXPECT_TRUE(browser_->macs().empty());
    EXPECT_EQ(browser_->users(), 1);
    browser_->removeUser();
    browser_->removeUser();
    EXPECT_EQ(browser_->users(), 0);
    EXPECT_EQ(browser_->status(), MacBrowser::Status::idle);
}

TEST_F(DiscoveryTest, ResultsAreFilteredSortedAndOnlyFromTheCurrentBrowse) {
    browser_->start();
    auto first = browses_.back();
    state({DiscoveryState::ready, std::nullopt});
    EXPECT_EQ(browser_->status(), MacBrowser::Status::browsing);
    report({service("Mac 10", std::string("B")), service("mac 9", std::nullopt), service("Me", std::string("SELF"))});
    ASSERT_EQ(browser_->macs().size(), 2u);
    EXPECT_EQ(browser_->macs()[0].name, "mac 9");
    EXPECT_EQ(browser_->macs()[0].kind, "mac");
    EXPECT_EQ(browser_->macs()[0].identity(), "mac 9");
    EXPECT_EQ(browser_->macs()[1].kind, "imac");

    browser_->stop();
    browser_->start();  // the page's refresh
    first->results({service("Late", std::string("C"))});
    loop_.runReady();
    EXPECT_TRUE(browser_->macs().empty());

    state({DiscoveryState::waiting, NetError::dns(DnsCode::policyDenied)});
    EXPECT_EQ(browser_->status(), MacBrowser::Status::permissionDenied);
    state({DiscoveryState::waiting, NetError::dns(DnsCode::serviceNotRunning)});
    EXPECT_EQ(browser_->status(), MacBrowser::Status::daemonNotRunning);
    state({DiscoveryState::waiting, std::nullopt});
    EXPECT_EQ(browser_->status(), MacBrowser::Status::waitingForNetwork);
    state({DiscoveryState::ready, std::nullopt});
    EXPECT_EQ(browser_->status(), MacBrowser::Status::browsing);
    state({DiscoveryState::failed, NetError::dns(DnsCode::unknown)});
    EXPECT_EQ(browser_->status(), MacBrowser::Status::failed);
    EXPECT_TRUE(browse().cancelled);

    MacBrowser::NearbyMac a{"N", "imac", "X", Endpoint::service("N", "_corvex._tcp", "local.", 1)};
    MacBrowser::NearbyMac b{"N", "imac", "X", Endpoint::service("N", "_corvex._tcp", "local.", 2)};
    EXPECT_EQ(a, b);
}

// A neighbour names its service to deceive: an override that shows "Officeexe.jpg", a line break that
// fakes a second line, a name too long for any row. The list shows them cut and with every such
// character a visible "_"; the endpoint still carries the name as announced, so the host is reached.
TEST_F(DiscoveryTest, AnnouncedNamesAreCleanedLikeEveryPeerName) {
    browser_->start();
    const std::string override = "Office\u202egpj.exe", twoLines = "Desk\nSession ended", longName(300, 'x');
    report({service(override, std::string("A")), service(twoLines, std::string("B")), service(longName, std::string("C"))});
    ASSERT_EQ(browser_->macs().size(), 3u);
    EXPECT_EQ(browser_->macs()[0].name, "Desk_Session ended");
    EXPECT_EQ(browser_->macs()[1].name, "Office_gpj.exe");
    EXPECT_EQ(browser_->macs()[2].name, std::string(255, 'x'));
    EXPECT_EQ(browser_->macs()[1].endpoint.name(), override);
}

TEST_F(DiscoveryTest, PairedMacsHoldDiscoveryAndAWaitDialsStoredRoutesAfterOneAndAHalfSeconds) {
    auto coordinator = makeCoordinator();
    EXPECT_EQ(browser_->users(), 0);
    EXPECT_TRUE(coordinator->paired().upsert(pairedRecord()));
    EXPECT_EQ(browser_->users(), 1);

    coordinator->connect(pairedRecord());
    coordinator->connect(pairedRecord());  // a second request while waiting is ignored
    EXPECT_EQ(browser_->users(), 2);
    loop_.advance(1.45);
    EXPECT_TRUE(targets_.empty());
    loop_.advance(0.1);
    ASSERT_EQ(targets_.size(), 1u);
    EXPECT_EQ(targets_[0].endpoint, Endpoint::hostPort("192.168.1.20", 52525));
    EXPECT_EQ(targets_[0].alternatives.back(), Endpoint::service("Studio", "_corvex._tcp", "local."));
    EXPECT_FALSE(coordinator->isLookingUp("HOST-1"));
    EXPECT_EQ(browser_->users(), 1);
    EXPECT_EQ(coordinator->sessions().size(), 1u);
    EXPECT_EQ(windows_->presents, 1);

    // The same host again while its session is live: its window comes forward, no second session.
    coordinator->connect(pairedRecord());
    loop_.runReady();
    EXPECT_EQ(coordinator->sessions().size(), 1u);
    EXPECT_EQ(windows_->presents, 2);

    coordinator->paired().forget("HOST-1");
    EXPECT_EQ(browser_->users(), 0);
}

TEST_F(DiscoveryTest, AHostSeenDuringTheWaitIsDialledNearbyFirst) {
    auto coordinator = makeCoordinator();
    EXPECT_TRUE(coordinator->paired().upsert(pairedRecord()));
    coordinator->connect(pairedRecord());
    loop_.advance(0.3);
    report({service("Studio", std::string("HOST-1"), "macstudio")});
    loop_.advance(0.1);
    ASSERT_EQ(targets_.size(), 1u);
    EXPECT_EQ(targets_[0].endpoint, Endpoint::service("Studio", "_corvex._tcp", "local."));
    EXPECT_EQ(targets_[0].alternatives, std::vector<Endpoint>{Endpoint::hostPort("192.168.1.20", 52525)});
    EXPECT_TRUE(coordinator->isNearby(pairedRecord()));
}

TEST_F(DiscoveryTest, RefusedDiscoveryDialsStoredRoutesAtTheFirstCheck) {
    auto coordinator = makeCoordinator();
    EXPECT_TRUE(coordinator->paired().upsert(pairedRecord()));
    state({DiscoveryState::waiting, NetError::dns(DnsCode::policyDenied)});
    coordinator->connect(pairedRecord());
    loop_.runReady();
    EXPECT_EQ(targets_.size(), 1u);
}

TEST_F(DiscoveryTest, SessionsLeaveOnEndOrCloseButFailedOnesStayWithTheirWindow) {
    auto coordinator = makeCoordinator();
    int windowsChanged = 0;
    coordinator->onWindowsChanged = [&] { ++windowsChanged; };

    // Typed addresses never match a live session.
    coordinator->connect(*ConnectTarget::manual("10.0.0.5", "1"));
    coordinator->connect(*ConnectTarget::manual("10.0.0.5", "1"));
    loop_.runReady();
    EXPECT_EQ(coordinator->sessions().size(), 2u);
    EXPECT_TRUE(coordinator->activeSession());

    coordinator->sessions()[0]->disconnect(true);
    loop_.runReady();
    EXPECT_EQ(coordinator->sessions().size(), 1u);
    EXPECT_EQ(windowsChanged, 1);

    failDials_ = true;
    coordinator->connect(*ConnectTarget::manual("10.0.0.6", "2"));
    loop_.runReady();
    ASSERT_EQ(coordinator->sessions().size(), 2u);
    EXPECT_EQ(coordinator->sessions()[1]->phase().kind, ViewerPhase::failed);
    windows_->made.back()->close();
    loop_.runReady();
    EXPECT_EQ(coordinator->sessions().size(), 1u);
    EXPECT_EQ(windowsChanged, 2);

    coordinator->disconnectAll();
    loop_.runReady();
    EXPECT_TRUE(coordinator->sessions().empty());
    EXPECT_FALSE(coordinator->activeSession());
}

TEST_F(DiscoveryTest, AStoredListStartsDiscoveryAtCreation) {
    EXPECT_TRUE(PairedMacStore().upsert(pairedRecord()));
    auto coordinator = makeCoordinator();
    EXPECT_EQ(browser_->users(), 1);
    EXPECT_TRUE(browses_.back()->started);
}

TEST_F(DiscoveryTest, AStoreThatCannotBeWrittenEndsOnlyAFirstPairing) {
    auto coordinator = makeCoordinator();
    EXPECT_TRUE(coordinator->paired().upsert(pairedRecord()));
    coordinator->connect(*ConnectTarget::manual("192.168.1.20", "123456"));
    coordinator->connect(*ConnectTarget::manual("192.168.1.30", "654321"));
    loop_.runReady();
    ASSERT_EQ(coordinator->sessions().size(), 2u);
    auto known = coordinator->sessions()[0];
    auto first = coordinator->sessions()[1];

    // A full disk: neither the list nor a code can be written any more.
    std::ofstream(root_ + "/blocked") << "x";
    ::setenv("XDG_DATA_HOME", (root_ + "/blocked/data").c_str(), 1);
    ::setenv("ORVANE_CREDENTIALS_DIR", (root_ + "/blocked/credentials").c_str(), 1);
    const std::string notice = "无法更新已配对列表，本次连接不受影响。请检查磁盘空间和文件权限。";
    PairedMac again = pairedRecord();
    again.lastConnectedAt = 200;
    known->onPaired(again);
    loop_.runReady();
    EXPECT_NE(known->phase().kind, ViewerPhase::failed);
    EXPECT_EQ(known->published().toast, L10n::t(notice));
    loop_.advance(ViewerSession::toastDuration + 0.1);
    again.lastConnectedAt = 300;
    known->onPaired(again);  // a reconnect of the same session: told once is enough
    loop_.runReady();
    EXPECT_EQ(known->published().toast, std::nullopt);
    EXPECT_NE(known->phase().kind, ViewerPhase::failed);

    first->onPaired(PairedMac{"HOST-2", "Laptop", "macbook", "654321", "192.168.1.30", 250, std::nullopt});
    loop_.runReady();
    EXPECT_EQ(first->phase(),
              (ViewerPhase{ViewerPhase::failed, L10n::t("无法保存配对信息，本次配对未完成。请检查磁盘空间和文件权限后重试。")}));
}
