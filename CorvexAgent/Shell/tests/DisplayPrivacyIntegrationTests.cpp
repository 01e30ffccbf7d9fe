// The display privacy as the program binds it, on Xorg with the dummy driver and the real helper: a
// session that asks for blanking gets the physical outputs switched off after the first frame from our
// virtual display, and its end brings them back where they were, then removes our display. A
// high-performance request gets a display of exactly the viewer's viewport size. Without the switch-off,
// the curtain's panels cover the physical screens (read back pixel by pixel, with a window manager
// placing windows opened meanwhile) and leave them as they were at the end.
//
//   +--------+--------+--------+
//   | DUMMY0 | DUMMY1 |  ours  |   1920x1080 each, DUMMY0 primary
//   +--------+--------+--------+

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/HostDisplayPrivacy.h"
#include "CorvexAgent/Display/PhysicalDisplayCurtain.h"
#include "CorvexAgent/Display/SessionDisplayArrangement.h"
#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "DisplayOutputRecovery/WindowRescue.h"
#include "CorvexAgent/Display/tests/DummyOutputsFixture.h"
#include "CorvexAgent/Display/tests/OpaqueSession.h"
#include "CorvexAgent/Display/tests/WindowManagerProcess.h"
#include "CorvexAgent/Shell/HostWiring.h"
#include "CorvexAgent/Shell/tests/ProgramDisplayStack.h"
#include "CorvexKit/MacHighPerformance.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Qt/QtMainQueue.h"
#include "Platform/Desktop/WindowList.h"
#include "Platform/X11/testing/XScreenProbe.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

VirtualDisplayRequest blankingRequest()
{
    VirtualDisplayRequest request;
    request.enabled = true;
    request.width = 1920;
    request.height = 1080;
    request.hiDPI = false;
    request.blankPhysical = true;
    return request;
}

// The program's display stack over this server, as the program binds it.
class ProgramStackOnDummyServer : public DummyOutputsFixture {
protected:
    ProgramDisplayStack::Options stackOptions(DispatchQueuePtr main, std::shared_ptr<DisplayOutputSession> output,
                                              UserDefaults* defaults,
                                              std::function<std::shared_ptr<AgentSession>()> session)
    {
        ProgramDisplayStack::Options options;
        options.system = system_;
        options.mainQueue = std::move(main);
        options.output = std::move(output);
        options.factory = factory_;
        options.session = std::move(session);
        options.defaults = defaults;
        options.recordPath = tmp_ / "app/session.json";
        options.rescue =
            std::make_shared<WindowRescue>(WindowRescue::systemEnvironment(WindowList::create(display_), system_));
        return options;
    }
};

class DisplayPrivacyOnDummyServer : public ProgramStackOnDummyServer {
protected:
    void SetUp() override
    {
        DummyOutputsFixture::SetUp();
        if (HasFatalFailure()) return;
        DisplayTarget::setDisplaySystem(system_);
        defaults_ = std::make_unique<UserDefaults>(tmp_ / "defaults.json");

        output_ = DisplayOutputSession::create(helperClient(main_));
        main_->sync([this] {
            const auto stack = ProgramDisplayStack::make(stackOptions(main_, output_, defaults_.get(), [this] { return session_; }));
            privacy_ = stack.privacy;
            orchestrator_ = stack.orchestrator;
        });
    }
    void TearDown() override
    {
        if (orchestrator_) {
            // Whatever happened, the outputs come back before the server is left to the next test.
            main_->sync([this] { orchestrator_->markTerminating(); });
            waitForProgramStack([this] { return onMain([this] { return orchestrator_->restoreOutputs(); }); });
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
    std::unique_ptr<UserDefaults> defaults_;
    DispatchQueuePtr main_ = DispatchQueue::create("test.main");
    std::shared_ptr<DisplayOutputSession> output_;
    std::shared_ptr<HostDisplayPrivacy> privacy_;
    std::shared_ptr<SessionDisplayOrchestrator> orchestrator_;
    std::shared_ptr<AgentSession> session_ = fakeSession();
};

// The program's display stack with its curtain panels on this server's Qt application (whose thread is the test's,
// and the main queue), a window manager placing ordinary windows, and the desktop painted one colour.
class CurtainOnDummyServer : public ProgramStackOnDummyServer {
protected:
    static constexpr uint32_t kDesktop = 0x2F5F8F;
    static constexpr uint32_t kLateWindow = 0xE01020;
    static constexpr uint32_t kLatePopup = 0x20C040;

    void SetUp() override
    {
        DummyOutputsFixture::SetUp();
        if (HasFatalFailure()) return;
        probe_ = XScreenProbe::create(display_);
        ASSERT_TRUE(probe_);
        // A window manager places the windows opened meanwhile.
        ASSERT_TRUE(windowManager_.start(display_, *probe_)) << "openbox did not start";
        probe_->paintDesktop(kDesktop);

        qputenv("DISPLAY", display_.c_str());
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
        main_ = QtMainQueue::create();
        MainQueue::install(main_);

        DisplayTarget::setDisplaySystem(system_);
        defaults_ = std::make_unique<UserDefaults>(tmp_ / "defaults.json");
        output_ = DisplayOutputSession::create(helperClient(main_));
        curtain_ = PhysicalDisplayCurtain::create(PhysicalDisplayCurtain::systemEnvironment(system_));
        auto options = stackOptions(main_, output_, defaults_.get(), [this] { return session_; });
        options.disconnectLocalDisplays = false;
        options.curtain = curtain_;
        options.reportCurtainStatus = [this](PhysicalCurtainStatus status, bool) { reported_ = status; };
        stack_ = ProgramDisplayStack::make(options);
    }
    void TearDown() override
    {
        if (stack_.orchestrator) {
            // Whatever happened, the outputs come back and our display goes before the server is left.
            stack_.orchestrator->markTerminating();
            pump([this] { return stack_.orchestrator->restoreOutputs(); });
            stack_.orchestrator->prepareForQuit();
            stack_ = ProgramDisplayStack{};
        }
        curtain_.reset();
        output_.reset();
        pump([] { return false; }, 200);  // the panels' deferred deletion
        DisplayTarget::setDisplaySystem(nullptr);
        {
            std::lock_guard guard(DisplayTarget::lock());
            DisplayTarget::values() = DisplayTarget::Values{};
        }
        MainQueue::install(nullptr);
        windowManager_.stop();
        DummyOutputsFixture::TearDown();
    }

    // Runs the event loop until `done` or `ms` pass; false on time-out.
    static bool pump(const std::function<bool()>& done, int ms = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > ms) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    struct Share {
        double of = 0;  // fraction of the pixels with the colour
        bool any = false;
    };
    Share share(const DisplayRect& rect, uint32_t rgb)
    {
        const auto pixels = probe_->read(rect);
        if (pixels.empty()) return {};
        const auto n = std::count(pixels.begin(), pixels.end(), rgb);
        return {double(n) / double(pixels.size()), n > 0};
    }
    std::vector<DisplayDescription> physical()
    {
        auto list = active();
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& d) { return !d.physical; }), list.end());
        return list;
    }

    std::unique_ptr<XScreenProbe> probe_;
    WindowManagerProcess windowManager_;
    std::shared_ptr<QtMainQueue> main_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<DisplayOutputSession> output_;
    std::shared_ptr<PhysicalDisplayCurtain> curtain_;
    ProgramDisplayStack stack_;
    std::shared_ptr<AgentSession> session_ = fakeSession();
    std::optional<PhysicalCurtainStatus> reported_;
};

}  // namespace

TEST_F(CurtainOnDummyServer, CoversEveryPhysicalScreenAboveLaterWindowsUntilTheSessionEnds)
{
    const auto screens = physical();
    ASSERT_EQ(screens.size(), 2u);
    for (const auto& d : screens) ASSERT_GT(share(d.rootBounds, kDesktop).of, 0.99) << d.connector;

    stack_.orchestrator->setSessionActive(true, true);
    EXPECT_TRUE(stack_.orchestrator->applyRequest(blankingRequest()));
    const auto ours = DisplayTarget::virtualID();
    ASSERT_TRUE(ours);
    EXPECT_TRUE(pump([this] { return reported_ == PhysicalCurtainStatus::active; }))
        << "the viewer was never told the screens are covered";

    // Black over every physical screen, not a pixel of the desktop; our own display stays uncovered.
    for (const auto& d : screens) {
        EXPECT_GT(share(d.rootBounds, 0x000000).of, 0.9) << d.connector;
        EXPECT_FALSE(share(d.rootBounds, kDesktop).any) << d.connector;
    }
    const auto virtualBounds = system_->display(*ours);
    ASSERT_TRUE(virtualBounds);
    EXPECT_GT(share(virtualBounds->rootBounds, kDesktop).of, 0.9);

    // Windows opened meanwhile stay under the curtain: an application window the window manager
    // places and raises, and a popup the server maps on top. The curtain still reports itself as
    // covering when the screens are looked at again.
    const struct {
        XScreenProbe::Kind kind;
        uint32_t colour;
        const DisplayDescription& screen;
    } late[] = {{XScreenProbe::Kind::managed, kLateWindow, screens[0]}, {XScreenProbe::Kind::popup, kLatePopup, screens[1]}};
    for (const auto& w : late) {
        const DisplayRect& r = w.screen.rootBounds;
        ASSERT_TRUE(probe_->openWindow({r.x + 200, r.y + 150, 640, 400}, w.colour, w.kind));
        pump([] { return false; }, 500);
        EXPECT_FALSE(share(r, w.colour).any) << w.screen.connector;
        EXPECT_GT(share(r, 0x000000).of, 0.9) << w.screen.connector;
    }
    stack_.orchestrator->syncCurtain();
    EXPECT_EQ(reported_, PhysicalCurtainStatus::active);

    // The session ends: the panels go, the desktop and the windows are seen again.
    stack_.orchestrator->setSessionActive(false, true);
    EXPECT_EQ(reported_, PhysicalCurtainStatus::off);
    for (const auto& w : late) {
        EXPECT_TRUE(pump([&] { return share(w.screen.rootBounds, w.colour).any; }, 5000)) << w.screen.connector;
    }
    for (const auto& d : screens) {
        EXPECT_GT(share(d.rootBounds, kDesktop).of, 0.5) << d.connector;
        EXPECT_LT(share(d.rootBounds, 0x000000).of, 0.01) << d.connector;
    }
}

TEST_F(DisplayPrivacyOnDummyServer, OutputsGoOffBehindOurDisplayAndReturnWhenTheSessionEnds)
{
    const auto before = active();
    ASSERT_EQ(before.size(), 2u);

    main_->sync([this] {
        orchestrator_->setSessionActive(true, true);
        EXPECT_TRUE(orchestrator_->applyRequest(blankingRequest()));
    });
    const auto ours = onMain([] { return DisplayTarget::virtualID(); });
    ASSERT_TRUE(ours);
    // Our display becomes main once the orchestration has re-aligned after the change.
    ASSERT_TRUE(waitForProgramStack([&] {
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
    ASSERT_TRUE(waitForProgramStack([this] {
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
