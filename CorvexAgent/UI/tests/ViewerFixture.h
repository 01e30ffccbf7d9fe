#pragma once
// A viewer coordinator for page tests: discovery through a scripted browse, the paired store in a
// temporary key store, sessions whose dials go nowhere, fake session windows, all on a manual loop.

#include "CorvexAgent/Viewer/ViewerCoordinator.h"
#include "Platform/Fake/FakeConnection.h"
#include "Platform/Fake/ManualLoop.h"
#include "UITestSupport.h"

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
            env.makeConnection = [](const Endpoint& e, const ConnectionParameters&) -> ConnectionPtr {
                return FakeConnection::unreachable(e);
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
    DispatchQueuePtr main, net, decode;
    std::shared_ptr<MacBrowser> browser;
    std::vector<std::shared_ptr<ScriptedBrowse>> browses;
    std::shared_ptr<CountingWindows> windows = std::make_shared<CountingWindows>();
    std::vector<ConnectTarget> targets;
};
