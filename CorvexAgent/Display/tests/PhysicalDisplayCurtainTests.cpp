// What the curtain covers and the status it reports, with fake panels.
//
//   +---------+---------+---------+
//   | A (1)   | B (2)   | V (9)   |   A, B physical; V our virtual display (never covered),
//   +---------+---------+---------+   M (8) our full-screen mirror display when a test adds it.

#include "CorvexAgent/Display/PhysicalDisplayCurtain.h"
#include "Platform/Fake/ManualLoop.h"

#include <map>

#include <gtest/gtest.h>

namespace {

constexpr DisplayID kA = 1, kB = 2, kMirror = 8, kVirtual = 9;

class FakeWindows : public CurtainWindows {
public:
    struct Panel {
        DisplayRect frame;
        std::string viewerName;
        std::function<void()> onEnd;
    };
    std::vector<Screen> screens() override { return screenList; }
    bool cover(DisplayID id, const DisplayRect& frame, const std::string& viewerName,
               std::function<void()> onEnd) override {
        auto [it, made] = panels.try_emplace(id, Panel{frame, viewerName, std::move(onEnd)});
        it->second.frame = frame;
        if (made) ++made_;
        return !misplaced.count(id);
    }
    void remove(DisplayID id) override { panels.erase(id); }
    void observeScreens(std::function<void()> changed) override {
        observer = std::move(changed);
        if (observer) ++observers;
    }

    std::vector<Screen> screenList;
    std::set<DisplayID> misplaced;  // panels that do not end up exactly over their screen
    std::map<DisplayID, Panel> panels;
    std::function<void()> observer;
    int observers = 0;
    int made_ = 0;
};

DisplayDescription described(DisplayID id, bool own) {
    DisplayDescription d;
    d.id = id;
    d.active = true;
    if (own) {
        d.vendor = kOwnDisplayVendor;
        d.model = kOwnDisplayModel;
    }
    return d;
}

class Curtain : public ::testing::Test {
public:
    Curtain() {
        displays = {described(kA, false), described(kB, false), described(kVirtual, true)};
        auto fake = std::make_unique<FakeWindows>();
        windows = fake.get();
        windows->screenList = {{kA, {0, 0, 1920, 1080}}, {kB, {1920, 0, 1920, 1080}}, {kVirtual, {3840, 0, 2560, 1440}}};
        PhysicalDisplayCurtain::Environment env;
        env.mainQueue = main;
        env.windows = std::move(fake);
        env.virtualID = [] { return std::optional<DisplayID>(kVirtual); };
        env.mirrorID = [this] { return mirror; };
        env.isOwnedVirtual = [this](DisplayID id) { return (id == kVirtual || id == mirror) && find(id); };
        env.display = [this](DisplayID id) -> std::optional<DisplayDescription> {
            if (const auto* d = find(id)) return *d;
            return std::nullopt;
        };
        env.activeDisplays = [this]() -> std::optional<std::vector<DisplayDescription>> {
            if (!listReadable) return std::nullopt;
            return displays;
        };
        curtain = PhysicalDisplayCurtain::create(std::move(env));
        curtain->onStatusChanged = [this] { statuses.push_back(curtain->status()); };
        curtain->onEndSession = [this] { ++endRequests; };
    }
    const DisplayDescription* find(DisplayID id) const {
        for (const auto& d : displays) {
            if (d.id == id) return &d;
        }
        return nullptr;
    }
    void screensChanged() {
        ASSERT_TRUE(windows->observer);
        windows->observer();
        loop.runReady();
    }

    ManualLoop loop;
    DispatchQueuePtr main = loop.makeQueue("main");
    std::vector<DisplayDescription> displays;
    std::optional<DisplayID> mirror;
    bool listReadable = true;
    FakeWindows* windows = nullptr;
    std::shared_ptr<PhysicalDisplayCurtain> curtain;
    std::vector<PhysicalCurtainStatus> statuses;
    int endRequests = 0;
};

using Status = PhysicalCurtainStatus;

}  // namespace

TEST_F(Curtain, CoversEveryPhysicalScreenButNotOurs) {
    curtain->show(kVirtual, "Ada's iPad");
    EXPECT_EQ(curtain->status(), Status::active);
    EXPECT_EQ(statuses, std::vector<Status>{Status::active});
    ASSERT_EQ(windows->panels.size(), 2u);
    EXPECT_EQ(windows->panels.at(kB).frame, (DisplayRect{1920, 0, 1920, 1080}));
    EXPECT_EQ(windows->panels.at(kA).viewerName, "Ada's iPad");

    // Shown again: one observer, the same panels, no callback for an unchanged status. A panel keeps
    // the name it was made with.
    curtain->show(kVirtual, "Someone else");
    EXPECT_EQ(windows->observers, 1);
    EXPECT_EQ(windows->made_, 2);
    EXPECT_EQ(windows->panels.at(kA).viewerName, "Ada's iPad");
    EXPECT_EQ(statuses.size(), 1u);

    windows->panels.at(kA).onEnd();
    EXPECT_EQ(endRequests, 1);

    curtain->hide();
    EXPECT_TRUE(windows->panels.empty());
    EXPECT_FALSE(windows->observer);
    EXPECT_EQ(statuses, (std::vector<Status>{Status::active, Status::off}));
    curtain->hide();  // not shown: nothing happens
    EXPECT_EQ(statuses.size(), 2u);
}

TEST_F(Curtain, UnavailableWhenOurDisplayIsMissingMirroredOrNotOnScreen) {
    struct Case {
        const char* name;
        std::optional<DisplayID> excluding;
        std::function<void(Curtain&)> setUp;
    };
    const Case cases[] = {
        {"no display excluded", std::nullopt, [](Curtain&) {}},
        {"excluded display is not ours", kA, [](Curtain&) {}},
        {"ours is not on a screen", kVirtual, [](Curtain& t) { t.windows->screenList.pop_back(); }},
        {"ours is mirrored", kVirtual, [](Curtain& t) { t.displays.back().mirrored = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Curtain& t = *this;
        t.displays = {described(kA, false), described(kB, false), described(kVirtual, true)};
        t.windows->screenList = {{kA, {0, 0, 1920, 1080}}, {kB, {1920, 0, 1920, 1080}}, {kVirtual, {3840, 0, 2560, 1440}}};
        statuses.clear();
        c.setUp(t);
        curtain->show(c.excluding, "");
        EXPECT_TRUE(windows->panels.empty());
        EXPECT_EQ(statuses, std::vector<Status>{Status::unavailable});
        curtain->hide();
    }
}

TEST_F(Curtain, FollowsScreensComingAndGoing) {
    curtain->show(kVirtual, "");
    ASSERT_EQ(curtain->status(), Status::active);

    // B unplugged: its panel goes on the next screen change; A alone is still fully covered.
    displays.erase(displays.begin() + 1);
    windows->screenList.erase(windows->screenList.begin() + 1);
    screensChanged();
    EXPECT_EQ(windows->panels.count(kB), 0u);
    EXPECT_EQ(curtain->status(), Status::active);

    // A new display whose panel is not yet exactly over it: unavailable until it is.
    displays.push_back(described(3, false));
    windows->screenList.push_back({3, {-1920, 0, 1920, 1080}});
    windows->misplaced.insert(3);
    screensChanged();
    EXPECT_EQ(windows->panels.count(3), 1u);
    EXPECT_EQ(curtain->status(), Status::unavailable);
    windows->misplaced.clear();
    screensChanged();
    EXPECT_EQ(curtain->status(), Status::active);

    // An active display without a screen entry, or an unreadable display list, is not covered.
    displays.push_back(described(4, false));
    screensChanged();
    EXPECT_EQ(curtain->status(), Status::unavailable);
    displays.pop_back();
    listReadable = false;
    screensChanged();
    EXPECT_EQ(curtain->status(), Status::unavailable);
    EXPECT_EQ(statuses, (std::vector<Status>{Status::active, Status::unavailable, Status::active, Status::unavailable}));
}

TEST_F(Curtain, LeavesOurFullScreenMirrorUncovered) {
    displays.push_back(described(kMirror, true));
    windows->screenList.push_back({kMirror, {6400, 0, 1512, 982}});
    mirror = kMirror;
    curtain->show(kVirtual, "");
    EXPECT_EQ(windows->panels.count(kMirror), 0u);
    EXPECT_EQ(curtain->status(), Status::active);

    // A display that is not ours does not get a pass for sitting in the mirror slot.
    displays.back() = described(kMirror, false);
    screensChanged();
    EXPECT_EQ(windows->panels.count(kMirror), 1u);
    EXPECT_EQ(curtain->status(), Status::active);
}
