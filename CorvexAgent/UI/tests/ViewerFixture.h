#pragma once
// A viewer coordinator for page tests: discovery through a scripted browse, the paired store in a
// temporary key store, sessions whose dials go nowhere (or, with playHost, reach a host the test
// plays through the opening and its heartbeats), fake session windows, all on a manual loop.

#include "CorvexAgent/Common/TrustStore.h"
#include "CorvexAgent/Viewer/ViewerCoordinator.h"
#include "CorvexKit/DeviceAuth.h"
#include "CorvexKit/WireParser.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Fake/FakeConnection.h"
#include "Platform/Fake/ManualLoop.h"
#include "UITestSupport.h"

// The host's end of a session's control connection: pairs the viewer, opens the session and answers
// its heartbeats `answerDelay` seconds late (the round trip the session then reports).
class PlayedHost {
public:
    PlayedHost(std::shared_ptr<FakeConnection> server, ManualLoop& loop, DispatchQueuePtr queue)
        : server_(std::move(server)), loop_(loop), queue_(std::move(queue)) {
        pump();
    }

    // Runs the opening to the connected phase (the viewer's Hello must have arrived).
    void open() {
        send(ServerHello{"HOST-1", macName, true});
        send(PairRequired{});
        send(EnrollResult{true, key_->publicKeyRaw()});
        const Bytes nonce(32, 0x42);
        const Bytes shared = *key_->sharedSecret(*TrustStore::publicKeyData());
        send(AuthChallenge{nonce, DeviceAuth::hostProof(shared, *viewerNonce_, nonce)});
        HelloAck ack;
        ack.macName = macName;
        ack.screenWidth = 1920;
        ack.screenHeight = 1080;
        ack.features = std::vector<std::string>{"cstats", "viewerExit1"};
        send(ack);
    }
    double answerDelay = 0;
    int viewerExits = 0;
    std::string macName = "Studio";  // the name the host gives itself

private:
    void send(const ControlMessage& m) {
        server_->send(*m.encodedFrame(), [](const std::optional<NetError>&) {});
        loop_.runReady();
    }
    void pump() {
        server_->receive(1, 1 << 20, [this](Bytes data, bool complete, const std::optional<NetError>& error) {
            for (auto& f : parser_.append(data)) {
                if (f.kind != WireKind::control) continue;
                auto m = ControlMessage::decode(f.payload);
                if (!m) continue;
                if (const auto* hello = m.message->get<Hello>()) viewerNonce_ = hello->viewerNonce;
                if (m.message->is<ViewerExit>()) ++viewerExits;
                if (m.message->is<Heartbeat>())
                    queue_->asyncAfter(answerDelay, [server = server_] {
                        server->send(*ControlMessage(Heartbeat{}).encodedFrame(), [](const std::optional<NetError>&) {});
                    });
            }
            if (!error && !complete) pump();
        });
    }

    std::shared_ptr<FakeConnection> server_;
    ManualLoop& loop_;
    DispatchQueuePtr queue_;
    WireParser parser_;
    std::optional<Bytes> viewerNonce_;
    std::optional<Crypto::P256PrivateKey> key_ = Crypto::P256PrivateKey::generate();
};

class ScriptedBrowse final : public ServiceBrowser {
public:
    void setStateHandler(StateHandler h) override { state = std::move(h); }
    void setResultsHandler(ResultsHandler h) override { results = std::move(h); }
    void start(DispatchQueuePtr) override {}
    void cancel() override {}
    StateHandler state;
    ResultsHandler results;
};

class CountingWindow final : public SessionWindow {
public:
    explicit CountingWindow(int* presents) : presents_(presents) {}
    bool hasWindow() const override { return true; }
    void present() override { ++*presents_; }
    void setWillClose(std::function<void()>) override {}

private:
    int* presents_;
};

class CountingWindows final : public SessionWindowFactory {
public:
    std::unique_ptr<SessionWindow> makeWindow(const std::shared_ptr<ViewerSession>&) override {
        return std::make_unique<CountingWindow>(&presents);
    }
    int presents = 0;
};

class ViewerFixture {
public:
    ViewerFixture() {
        main = loop.makeQueue("main");
        net = loop.makeQueue("orvane.viewer.net");
        decode = loop.makeQueue("orvane.viewer.decode");
        hostQueue = loop.makeQueue("host");
        browser = MacBrowser::create(
            [this] {
                auto b = std::make_shared<ScriptedBrowse>();
                browses.push_back(b);
                return b;
            },
            main, "SELF");
    }

    std::shared_ptr<ViewerCoordinator> makeCoordinator() {
        ViewerCoordinator::Dependencies d;
        d.browser = browser;
        d.paired = std::make_shared<PairedMacStore>();
        d.windows = windows;
        d.mainQueue = main;
        d.makeSession = [this](const ConnectTarget& t) {
            targets.push_back(t);
            ViewerSessionEnvironment env;
            env.netQueue = net;
            env.mainQueue = main;
            env.decodeQueue = decode;
            env.defaults = settings.defaults.get();
            env.makeConnection = [this](const Endpoint& e, const ConnectionParameters&) -> ConnectionPtr {
                if (!playHost) return FakeConnection::unreachable(e);
                auto pair = FakeConnection::makePair(Endpoint::hostPort("192.0.2.10", 50000), e);
                pair.server->start(hostQueue);
                hosts.push_back(std::make_unique<PlayedHost>(pair.server, loop, hostQueue));
                return pair.client;
            };
            return ViewerSession::create(t, env);
        };
        return ViewerCoordinator::create(d);
    }

    // The current browse reports ready with these hosts (name, identifier, family word).
    void found(const std::vector<std::tuple<std::string, std::string, std::string>>& hosts) {
        auto& b = *browses.back();
        b.state({DiscoveryState::ready, std::nullopt});
        std::vector<BrowseResult> results;
        for (const auto& [name, id, kind] : hosts) {
            BrowseResult r;
            r.endpoint = Endpoint::service(name, "_corvex._tcp", "local.");
            r.txt = TxtRecord{{"kind", kind}, {"id", id}};
            results.push_back(r);
        }
        b.results(results);
        loop.runReady();
    }

    EnglishSettings settings;
    ManualLoop loop;
    DispatchQueuePtr main, net, decode, hostQueue;
    bool playHost = false;
    std::vector<std::unique_ptr<PlayedHost>> hosts;
    std::shared_ptr<MacBrowser> browser;
    std::vector<std::shared_ptr<ScriptedBrowse>> browses;
    std::shared_ptr<CountingWindows> windows = std::make_shared<CountingWindows>();
    std::vector<ConnectTarget> targets;
};
