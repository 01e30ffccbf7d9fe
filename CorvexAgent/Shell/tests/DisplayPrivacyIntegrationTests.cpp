// The display privacy as the program binds it, on Xorg with the dummy driver and the real helper: a
// session that asks for blanking gets the physical outputs switched off after the first frame from our
// virtual display, and its end brings them back where they were, then removes our display. And a
// high-performance request gets a display of exactly the viewer's viewport size.
//
//   +--------+--------+--------+
//   | DUMMY0 | DUMMY1 |  ours  |   1920x1080 each, DUMMY0 primary
//   +--------+--------+--------+

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/HostDisplayPrivacy.h"
#include "CorvexAgent/Display/SessionDisplayArrangement.h"
#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "CorvexAgent/Display/WindowRescue.h"
#include "CorvexAgent/Display/tests/DummyOutputsFixture.h"
#include "CorvexAgent/Display/tests/OpaqueSession.h"
#include "CorvexAgent/Shell/HostWiring.h"
#include "CorvexAgent/Shell/tests/ProgramDisplayStack.h"
#include "CorvexKit/MacHighPerformance.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/X11/WindowList.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

class DisplayPrivacyOnDummyServer : public DummyOutputsFixture {
protected:
    void SetUp() override
    {
        DummyOutputsFixture::SetUp();
        if (HasFatalFailure()) return;
        DisplayTarget::setDisplaySystem(system_);
        defaults_ = std::make_unique<UserDefaults>(tmp_ / "defaults.json");

        output_ = DisplayOutputSession::create(helperClient(main_));
        main_->sync([this] {
            ProgramDisplayStack::Options options;
            options.system = system_;
            options.mainQueue = main_;
            options.output = output_;
            options.factory = factory_;
            options.session = [this] { return session_; };
            options.defaults = defaults_.get();
            options.recordPath = tmp_ / "app/session.json";
            options.rescue =
                std::make_shared<WindowRescue>(WindowRescue::systemEnvironment(WindowList::create(display_), system_));
            const auto stack = ProgramDisplayStack::make(options);
            privacy_ = stack.privacy;
            orchestrator_ = stack.orchestrator;
        });
    }
    void TearDown() override
    {
        if (orchestrator_) {
            // Whatever happened, the outputs come back before the server is left to the next test.
            main_->sync([this] { orchestrator_->markTerminating(); });
            waitFor([this] { return onMain([this] { return orchestrator_->restoreOutputs(); }); });
            main_->sync([this] {
                orchestrator_->prepareForQuit();
                orchestrator_.reset();
                privacy_.reset();
                output_.reset();
            });
        }
        DisplayTarget::setDisplaySystem(nullptr);
        {
            std::lock_guard guard(DisplayTarget::lock());
            DisplayTarget::values() = DisplayTarget::Values{};
        }
        DummyOutputsFixture::TearDown();
    }

    template <typename F>
    auto onMain(F f) -> decltype(f())
    {
        decltype(f()) result{};
        main_->sync([&] { result = f(); });
        return result;
    }
    // Polls on this thread while the main queue's timers run; false after 20 s.
    static bool waitFor(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::unique_ptr<UserDefaults> defaults_;
    DispatchQueuePtr main_ = DispatchQueue::create("test.main");
    std::shared_ptr<DisplayOutputSession> output_;
    std::shared_ptr<HostDisplayPrivacy> privacy_;
    std::shared_ptr<SessionDisplayOrchestrator> orchestrator_;
    std::shared_ptr<AgentSession> session_ = fakeSession();
};

}  // namespace

TEST_F(DisplayPrivacyOnDummyServer, OutputsGoOffBehindOurDisplayAndReturnWhenTheSessionEnds)
{
    const auto before = active();
    ASSERT_EQ(before.size(), 2u);

    main_->sync([this] {
        orchestrator_->setSessionActive(true, true);
        VirtualDisplayRequest request;
        request.enabled = true;
        request.width = 1920;
        request.height = 1080;
        request.hiDPI = false;
        request.blankPhysical = true;
        EXPECT_TRUE(orchestrator_->applyRequest(request));
    });
    const auto ours = onMain([] { return DisplayTarget::virtualID(); });
    ASSERT_TRUE(ours);
    // Our display becomes main once the orchestration has re-aligned after the change.
    ASSERT_TRUE(waitFor([&] {
        const auto d = system_->display(*ours);
        return d && d->main;
    }));

    // The first frame from our display: the outputs go off through the helper.
    main_->sync([&] { privacy_->didSendFrame(*ours, session_); });
    EXPECT_TRUE(onMain([this] { return privacy_->outputDisconnected(); }));
    EXPECT_TRUE(std::filesystem::exists(journal()));
    ASSERT_EQ(active().size(), 1u);

    // The session ends: the helper restores, and the removal of our display waits for it.
    main_->sync([this] { orchestrator_->setSessionActive(false, true); });
    ASSERT_TRUE(waitFor([this] {
        return active().size() == 2u && !onMain([] { return DisplayTarget::virtualID().has_value(); });
    })) << active().size() << " active displays";
    for (const auto& d : active()) {
        const auto was = std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.id == d.id; });
        ASSERT_NE(was, before.end()) << d.connector;
        EXPECT_EQ(d.bounds.x, was->bounds.x) << d.connector;
        EXPECT_EQ(d.main, d.connector == "DUMMY0") << d.connector;
    }
    EXPECT_FALSE(std::filesystem::exists(journal()));
}

// High performance is pixel for pixel: for a viewer's viewport our display is made at the viewport's own
// size (even sides, never larger than the window), and the stream the capture sets up for it at the
// viewer's long edge has that size too, unscaled.
TEST_F(DisplayPrivacyOnDummyServer, HighPerformanceDisplayAndStreamAreTheViewportsOwnSize)
{
    struct Case {
        double viewportWidth, viewportHeight;
        int width, height;  // what the viewer sees, one desktop pixel per window pixel
    };
    const Case cases[] = {
        {1224, 765, 1224, 764},   // odd height: one row short, never one row scaled away
        {1225, 767, 1224, 766},   // odd both ways
        {1000, 500, 1000, 500},   // below the old 1280 x 720 floor
        {1920, 1080, 1920, 1080},
        {2561, 1439, 2560, 1438},
        {1440, 2560, 1440, 2560}, // portrait
    };
    main_->sync([this] { orchestrator_->setSessionActive(true, true); });
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.viewportWidth)) + "x" + std::to_string(int(c.viewportHeight)));
        const MacHighPerformance::PixelSize viewport{c.viewportWidth, c.viewportHeight};
        const auto request = MacHighPerformance::desktopRequest(viewport, false, false);
        ASSERT_TRUE(request);
        std::optional<DisplayID> ours;
        main_->sync([&] {
            (void)orchestrator_->applyRequest(*request);
            ours = DisplayTarget::virtualID();
        });
        ASSERT_TRUE(ours);
        const auto d = system_->display(*ours);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->pixelWidth, c.width);
        EXPECT_EQ(d->pixelHeight, c.height);
        EXPECT_EQ(d->rootBounds.width, c.width);
        EXPECT_EQ(d->rootBounds.height, c.height);
        const auto [streamWidth, streamHeight] =
            CaptureEngine::clamp(d->pixelWidth, d->pixelHeight, int(MacHighPerformance::encodeLongEdge(viewport)));
        EXPECT_EQ(streamWidth, c.width);
        EXPECT_EQ(streamHeight, c.height);
    }
}
