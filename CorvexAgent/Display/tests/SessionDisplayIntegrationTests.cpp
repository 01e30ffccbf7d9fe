// The session display life cycle on a real X server with the dummy driver: our virtual display is
// created, made main for a session, and at the end everything (arrangement, main display, record) is
// as it was before. And the full-screen lease's mirror onto a display of ours.

#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexAgent/Display/MacFullscreenDisplay.h"
#include "CorvexAgent/Display/SessionDisplayArrangement.h"
#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "DisplayOutputRecovery/WindowRescue.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Desktop/EventPoster.h"
#include "Platform/Desktop/WindowList.h"
#include "Platform/X11/testing/XEventRecorder.h"
#include "Platform/X11/tests/XTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

constexpr double kTimeout = 60;

class SessionDisplayOnDummyServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        address_ = XTestSupport::environment("ORVANE_TEST_DUMMY_DISPLAY");
        if (address_.empty()) {
            GTEST_SKIP() << "ORVANE_TEST_DUMMY_DISPLAY is not set: Xorg with the dummy driver did not start "
                            "(scripts/services/xorgdummy.sh)";
        }
        dir_ = std::filesystem::temp_directory_path() / ("sessiondisplay-it-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        XTestSupport::withTimeout(kTimeout, [&] { system_ = std::shared_ptr<DisplaySystem>(DisplaySystem::create(address_)); });
        ASSERT_TRUE(system_);
        DisplayTarget::setDisplaySystem(system_);
    }
    void TearDown() override
    {
        XTestSupport::withTimeout(kTimeout, [&] {
            orchestrator_.reset();
            loop_.runReady();
            DisplayTarget::setDisplaySystem(nullptr);
            {
                std::lock_guard guard(DisplayTarget::lock());
                DisplayTarget::values() = DisplayTarget::Values{};
            }
            system_.reset();
        });
        std::filesystem::remove_all(dir_);
    }

    // Lets the server's notifications reach the main queue, then moves the main queue's clock on.
    void pass(double seconds)
    {
        for (double done = 0; done < seconds; done += 0.25) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            loop_.advance(0.25);
        }
    }

    bool isMain(DisplayID id)
    {
        auto d = system_->display(id);
        return d && d->main;
    }

    std::string address_;
    std::filesystem::path dir_;
    ManualLoop loop_;
    std::shared_ptr<DisplaySystem> system_;
    std::shared_ptr<SessionDisplayOrchestrator> orchestrator_;
};

TEST_F(SessionDisplayOnDummyServer, VirtualDisplayIsMainDuringTheSessionAndEverythingIsRestoredAfter)
{
    XTestSupport::withTimeout(kTimeout, [&] {
        auto main = loop_.makeQueue("main");
        UserDefaults defaults((dir_ / "defaults.json").string());
        const std::string recordPath = (dir_ / "app" / SessionDisplayArrangement::kRecordFileName).string();

        auto rescue = std::make_shared<WindowRescue>(WindowRescue::systemEnvironment(WindowList::create(address_), system_));
        SessionDisplayArrangement::Environment arrangementEnv{system_, main, recordPath, rescue};
        VirtualDisplayShim::Environment shimEnv = VirtualDisplayShim::systemEnvironment(system_);
        shimEnv.defaults = &defaults;
        SessionDisplayOrchestrator::Environment env;
        env.mainQueue = main;
        env.displays = system_;
        env.shim = std::make_shared<VirtualDisplayShim>(shimEnv);
        env.arrangement = std::make_shared<SessionDisplayArrangement>(arrangementEnv);
        env.rescue = rescue;
        env.displayName = "Orvane Test";
        orchestrator_ = SessionDisplayOrchestrator::create(env);

        const auto before = SessionDisplayArrangement::capturePhysical(system_.get()).rects;
        ASSERT_FALSE(before.empty());
        std::optional<DisplayID> physicalMain = DisplayTarget::systemMainID();
        ASSERT_TRUE(physicalMain);

        orchestrator_->setSessionActive(true, true);
        VirtualDisplayRequest request;
        request.enabled = true;
        request.width = 1920;
        request.height = 1080;
        request.hiDPI = false;
        ASSERT_TRUE(orchestrator_->applyRequest(request));
        auto v = DisplayTarget::virtualID();
        ASSERT_TRUE(v);
        ASSERT_TRUE(DisplayTarget::isOwnedVirtual(*v));
        auto described = system_->display(*v);
        ASSERT_TRUE(described);
        EXPECT_EQ(described->pixelWidth, 1920);
        EXPECT_EQ(described->productName, "Orvane Test");

        pass(1.0);
        EXPECT_TRUE(isMain(*v));
        EXPECT_EQ(DisplayTarget::currentID(), v);
        EXPECT_TRUE(std::filesystem::exists(recordPath));
        // The physical displays keep their places relative to each other.
        EXPECT_TRUE(DisplayLayoutMath::relativeMatches(SessionDisplayArrangement::capturePhysical(system_.get()).rects,
                                                       before, SessionDisplayArrangement::kPositionTolerance));

        // The viewer's click reaches a window on our display while the physical displays stay on.
        {
            auto bounds = InputInjector::boundsOfCaptureTarget(system_)();
            ASSERT_TRUE(bounds);
            const DisplayRect root = system_->display(*v)->rootBounds;
            auto recorder = XEventRecorder::create(address_, root.x + 100, root.y + 100, 300, 200);
            ASSERT_TRUE(recorder);
            InputInjector::Environment injectorEnv;
            injectorEnv.poster = EventPoster::create(address_);
            ASSERT_TRUE(injectorEnv.poster);
            injectorEnv.windows = WindowList::create(address_);
            injectorEnv.capturedDisplayBounds = [bounds] { return bounds; };
            injectorEnv.makeQueue = [this](std::string label) { return loop_.makeQueue(std::move(label)); };
            injectorEnv.mainQueue = main;
            auto injector = InputInjector::create(loop_.makeQueue("corvex.server"), injectorEnv);
            PointerEvent click;
            click.kind = PointerEvent::Kind::leftClick;
            click.absX = (100 + 40 + 0.5) / bounds->width;
            click.absY = (100 + 30 + 0.5) / bounds->height;
            injector->handle(click, bounds);
            std::vector<XEventRecorder::Event> presses;
            for (const auto& e : recorder->collect()) {
                if (e.type == XEventRecorder::Event::Type::buttonPress) presses.push_back(e);
            }
            ASSERT_EQ(presses.size(), 1u) << "the click did not reach the window on our display";
            EXPECT_EQ(presses[0].x, 40);
            EXPECT_EQ(presses[0].y, 30);
            injector->releaseHeldKeys();
        }

        orchestrator_->setSessionActive(false, true);
        pass(3.5);
        EXPECT_FALSE(DisplayTarget::virtualID());
        EXPECT_FALSE(system_->display(*v));
        pass(4.0);
        EXPECT_EQ(SessionDisplayArrangement::capturePhysical(system_.get()).rects, before);
        EXPECT_TRUE(isMain(*physicalMain));
        EXPECT_FALSE(std::filesystem::exists(recordPath));
    });
}

// A full-screen viewer's shape that no mode of the screen has: our display is made at that size and put
// on the screen's origin, a second CRTC showing the same root region, and capture follows it. At the end
// it steps off and goes, and the screen is where and as it was.
TEST_F(SessionDisplayOnDummyServer, FullScreenLeaseMirrorsTheScreenOntoOurDisplayAndReleasesBoth)
{
    XTestSupport::withTimeout(kTimeout, [&] {
        auto main = loop_.makeQueue("main");
        UserDefaults defaults((dir_ / "defaults.json").string());
        const std::optional<DisplayID> screen = DisplayTarget::systemMainID();
        ASSERT_TRUE(screen);
        // The lease reconfigures nothing while another display is on: only the main output stays on.
        std::vector<OutputState> others;
        for (const auto& d : system_->activeDisplays().value_or(std::vector<DisplayDescription>{})) {
            if (d.id == *screen) continue;
            ASSERT_FALSE(d.hasOwnIdentity()) << "a display of ours is left from an earlier test";
            others.push_back(*system_->outputState(d.id));
        }
        for (const auto& o : others) ASSERT_TRUE(system_->apply(DisplayConfiguration().disable(o.id)).ok());
        const DisplayDescription before = *system_->display(*screen);

        VirtualDisplayShim::Environment shimEnv = VirtualDisplayShim::systemEnvironment(system_);
        shimEnv.defaults = &defaults;
        MacFullscreenDisplay::Environment env = MacFullscreenDisplay::systemEnvironment(system_);
        env.defaults = &defaults;
        env.shim = std::make_shared<VirtualDisplayShim>(shimEnv);
        env.mainQueue = main;
        env.mirrorDisplayName = "Orvane Full Screen";
        MacFullscreenDisplay lease(env);

        VirtualDisplayRequest request;
        request.enabled = true;
        request.width = 2400;
        request.height = 1000;
        request.hiDPI = false;
        request.macFullscreen = true;
        std::optional<bool> result;
        lease.apply(request, "viewer", [&](bool ok) { result = ok; });
        pass(0.5);
        ASSERT_EQ(result, true);

        const auto mirror = DisplayTarget::mirrorID();
        ASSERT_TRUE(mirror);
        const auto ours = system_->display(*mirror);
        const auto shown = system_->display(*screen);
        ASSERT_TRUE(ours && shown);
        EXPECT_EQ(ours->productName, "Orvane Full Screen");
        EXPECT_EQ(ours->rootBounds, (DisplayRect{shown->rootBounds.x, shown->rootBounds.y, 2400, 1000}));
        EXPECT_EQ(shown->rootBounds, before.rootBounds);
        EXPECT_EQ(shown->pixelWidth, before.pixelWidth);
        EXPECT_TRUE(shown->mirrored);
        EXPECT_TRUE(ours->mirrored);
        EXPECT_TRUE(system_->outputState(*mirror));  // a spare output driving a CRTC, not a bare monitor
        EXPECT_EQ(DisplayTarget::currentID(), mirror);
        EXPECT_TRUE(lease.isActive("viewer"));

        lease.end(std::string("viewer"));
        EXPECT_FALSE(system_->display(*mirror) && system_->display(*mirror)->active);
        const auto after = system_->activeDisplays();
        ASSERT_TRUE(after);
        ASSERT_EQ(after->size(), 1u);
        EXPECT_EQ(after->front().id, *screen);
        EXPECT_EQ(after->front().rootBounds, before.rootBounds);
        EXPECT_FALSE(after->front().mirrored);
        EXPECT_FALSE(DisplayTarget::mirrorID());
        EXPECT_EQ(DisplayTarget::currentID(), screen);

        for (const auto& o : others) EXPECT_TRUE(system_->apply(DisplayConfiguration().enable(o)).ok());
    });
}

}  // namespace
