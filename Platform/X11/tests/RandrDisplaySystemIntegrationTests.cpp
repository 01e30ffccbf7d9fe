// The RandR backend against real servers: Xvfb (one output, our virtual display) and Xorg with the dummy
// driver (several outputs, arrangement, outputs off and on, EDID).

#include "Platform/Desktop/DisplayIdentity.h"
#include "Platform/Desktop/DisplaySystem.h"
#include "Platform/X11/XErrorTrap.h"
#include "Platform/Desktop/tests/EdidFixtures.h"
#include "Platform/X11/tests/XTestSupport.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <tuple>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using XTestSupport::find;
using XTestSupport::withTimeout;

constexpr double kTimeout = 30;

// --- Xvfb ------------------------------------------------------------------------------------------------

class XvfbDisplaySystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        address_ = XTestSupport::environment("ORVANE_TEST_DISPLAY");
        ASSERT_FALSE(address_.empty()) << "ORVANE_TEST_DISPLAY is not set: run these tests through scripts/test, "
                                          "which starts Xvfb (scripts/services/xvfb.sh)";
        withTimeout(kTimeout, [&] { system_ = DisplaySystem::create(address_); });
        ASSERT_TRUE(system_) << "cannot open " << address_ << " with RandR 1.5";
    }
    void TearDown() override
    {
        withTimeout(kTimeout, [&] { system_.reset(); });
    }

    std::string address_;
    std::unique_ptr<DisplaySystem> system_;
};

TEST_F(XvfbDisplaySystem, ListsTheScreenAndSwitchesModesBothWays)
{
    withTimeout(kTimeout, [&] {
        auto list = system_->activeDisplays();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        const DisplayDescription& screen = list->front();
        EXPECT_EQ(screen.connector, "screen");
        EXPECT_TRUE(screen.active);
        EXPECT_TRUE(screen.main);  // Xvfb sets no primary: the output at (0,0) is main
        EXPECT_TRUE(screen.physical);
        EXPECT_FALSE(screen.builtIn);
        EXPECT_FALSE(screen.mirrored);
        EXPECT_EQ(screen.bounds, (DisplayRect{0, 0, 1920, 1080}));
        EXPECT_EQ(screen.pixelWidth, 1920);
        EXPECT_EQ(screen.pixelHeight, 1080);
        EXPECT_NEAR(screen.refreshHz, 60.0, 0.1);
        EXPECT_EQ(screen.uuid, DisplayIdentity::uuidForConnector("screen"));
        EXPECT_EQ(screen.vendor, 0u);

        auto modes = system_->modes(screen.id);
        const DisplayMode* large = nullptr;
        const DisplayMode* normal = nullptr;
        for (const auto& m : modes) {
            if (m.width == 7680) large = &m;
            if (m.width == 1920 && m.height == 1080) normal = &m;
        }
        ASSERT_TRUE(large && normal);

        XTestSupport::EventLog events(*system_);
        ASSERT_TRUE(system_->apply(DisplayConfiguration().setMode(screen.id, large->id)).ok());
        EXPECT_TRUE(events.waitForAny());
        auto switched = system_->display(screen.id);
        ASSERT_TRUE(switched);
        EXPECT_EQ(switched->bounds, (DisplayRect{0, 0, 7680, 4320}));
        EXPECT_EQ(switched->uuid, screen.uuid);

        ASSERT_TRUE(system_->apply(DisplayConfiguration().setMode(screen.id, normal->id)).ok());
        EXPECT_EQ(system_->display(screen.id)->bounds, (DisplayRect{0, 0, 1920, 1080}));

        auto refused = system_->apply(DisplayConfiguration().setMode(screen.id, 0x7fffffff));
        EXPECT_EQ(refused.fault(), DisplayFault::invalidRequest);
    });
}

TEST_F(XvfbDisplaySystem, CreatesListsAndRemovesOurVirtualDisplay)
{
    withTimeout(kTimeout, [&] {
        XTestSupport::EventLog events(*system_);
        VirtualDisplaySpec request;
        request.pixelWidth = 1280;
        request.pixelHeight = 720;
        request.refreshHz = 120;
        request.name = "Test Display";
        request.serial = 0x1234;
        request.modes = {{1280, 720, 60}, {2560, 1440, 120}};
        auto id = system_->createVirtualDisplay(request);
        ASSERT_TRUE(id);
        EXPECT_TRUE(events.waitForAny());

        auto list = system_->activeDisplays();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 2u);
        const DisplayDescription* own = find(*list, DisplayIdentity::ownName(0x1234));
        ASSERT_TRUE(own);
        EXPECT_EQ(own->id, *id);
        EXPECT_EQ(own->vendor, kOwnDisplayVendor);
        EXPECT_EQ(own->model, kOwnDisplayModel);
        EXPECT_EQ(own->serial, 0x1234u);
        EXPECT_TRUE(own->hasOwnIdentity());
        EXPECT_FALSE(own->physical);
        EXPECT_FALSE(own->main);
        EXPECT_EQ(own->productName, "Test Display");
        EXPECT_EQ(own->rootBounds, (DisplayRect{1920, 0, 1280, 720}));
        EXPECT_EQ(own->pixelWidth, 1280);
        EXPECT_DOUBLE_EQ(own->refreshHz, 120.0);
        EXPECT_TRUE(find(*list, "screen")->main);
        // Without a spare output the display is a monitor: it has its own size only.
        EXPECT_EQ(system_->modes(*id), (std::vector<DisplayMode>{{uint32_t(*id), 1280, 720, 120, true}}));

        // A second display with the same serial would be indistinguishable: refused.
        EXPECT_FALSE(system_->createVirtualDisplay(request));

        events.clear();
        ASSERT_TRUE(system_->destroyVirtualDisplay(*id).ok());
        EXPECT_TRUE(events.waitForAny());
        list = system_->activeDisplays();
        ASSERT_TRUE(list);
        EXPECT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().bounds, (DisplayRect{0, 0, 1920, 1080}));
        EXPECT_EQ(system_->destroyVirtualDisplay(*id).fault(), DisplayFault::unknownDisplay);
    });
}

TEST_F(XvfbDisplaySystem, AStillArrangementIsReadOnceAndAMonitorAnotherClientSetsIsSeenAtOnce)
{
    withTimeout(kTimeout, [&] {
        ASSERT_TRUE(system_->activeDisplays());
        Display* raw = XOpenDisplay(address_.c_str());
        ASSERT_TRUE(raw);
        // Nothing changes for a while; then another client holds the server grabbed, so a listing that
        // asked the server anything would wait for it. The listing of a still arrangement answers at once.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        XGrabServer(raw);
        XSync(raw, False);
        auto listing = std::async(std::launch::async, [&] { return system_->activeDisplays(); });
        const bool answered = listing.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        XUngrabServer(raw);
        XSync(raw, False);
        EXPECT_TRUE(answered) << "an unchanged arrangement was read from the server again";
        ASSERT_TRUE(listing.get());

        // A monitor set by another client inside the screen changes no output, crtc or screen size, so no
        // RandR event announces it; the next listings show it all the same.
        const std::string name = DisplayIdentity::ownName(0x5eed);
        XRRMonitorInfo monitor{};
        monitor.name = XInternAtom(raw, name.c_str(), False);
        monitor.width = 640;
        monitor.height = 480;
        monitor.mwidth = 170;
        monitor.mheight = 127;
        XRRSetMonitor(raw, DefaultRootWindow(raw), &monitor);
        XSync(raw, False);
        auto shows = [&](bool wanted) {
            for (int i = 0; i < 500; ++i) {
                auto list = system_->activeDisplays();
                if (list && (find(*list, name) != nullptr) == wanted) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        };
        EXPECT_TRUE(shows(true));
        XRRDeleteMonitor(raw, DefaultRootWindow(raw), monitor.name);
        XSync(raw, False);
        EXPECT_TRUE(shows(false));
        XCloseDisplay(raw);
    });
}

TEST_F(XvfbDisplaySystem, RemovesItsVirtualDisplaysWhenDestroyed)
{
    withTimeout(kTimeout, [&] {
        VirtualDisplaySpec request;
        request.serial = 0x5678;
        ASSERT_TRUE(system_->createVirtualDisplay(request));
        system_.reset();
        auto other = DisplaySystem::create(address_);
        ASSERT_TRUE(other);
        auto list = other->activeDisplays();
        ASSERT_TRUE(list);
        EXPECT_EQ(list->size(), 1u);
    });
}

// Every monitor the server lists, as "name x,y wxh", and the framebuffer size: what a sweep of
// leftovers must leave exactly as it found it.
struct ServerLayout {
    int width = 0;
    int height = 0;
    std::vector<std::string> monitors;
    bool operator==(const ServerLayout&) const = default;
};

ServerLayout readLayout(Display* dpy)
{
    ServerLayout layout;
    Window root = DefaultRootWindow(dpy);
    Window rootReturn = None;
    int x = 0;
    int y = 0;
    unsigned int w = 0;
    unsigned int h = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    XGetGeometry(dpy, root, &rootReturn, &x, &y, &w, &h, &border, &depth);
    layout.width = int(w);
    layout.height = int(h);
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, False, &count)) {
        for (int i = 0; i < count; ++i) {
            char* name = XGetAtomName(dpy, monitors[i].name);
            layout.monitors.push_back(std::string(name ? name : "?") + " " + std::to_string(monitors[i].x) + "," +
                                      std::to_string(monitors[i].y) + " " + std::to_string(monitors[i].width) + "x" +
                                      std::to_string(monitors[i].height));
            if (name) XFree(name);
        }
        XRRFreeMonitors(monitors);
    }
    std::sort(layout.monitors.begin(), layout.monitors.end());
    return layout;
}

TEST_F(XvfbDisplaySystem, RemovesVirtualDisplaysLeftByACrashedRunAndNothingElse)
{
    withTimeout(kTimeout, [&] {
        Display* raw = XOpenDisplay(address_.c_str());
        ASSERT_TRUE(raw);
        Window root = DefaultRootWindow(raw);
        // Somebody else's monitor over the left half of the screen: not ours to touch.
        XRRMonitorInfo foreign{};
        foreign.name = XInternAtom(raw, "TEST-FOREIGN", False);
        foreign.width = 960;
        foreign.height = 1080;
        foreign.mwidth = 250;
        foreign.mheight = 280;
        XRRSetMonitor(raw, root, &foreign);
        XSync(raw, False);
        const ServerLayout before = readLayout(raw);

        // A run that made its display and died without removing it.
        const std::string leftoverName = DisplayIdentity::ownName(0xdead);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto crashing = DisplaySystem::create(address_);
            VirtualDisplaySpec spec;
            spec.pixelWidth = 1280;
            spec.pixelHeight = 720;
            spec.serial = 0xdead;
            const bool made = crashing && crashing->createVirtualDisplay(spec);
            std::_Exit(made ? 0 : 1);  // no destructor: the display stays, as after a crash
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not create its display";
        // The server notices the closed connection on its own time.
        Atom leftoverAtom = XInternAtom(raw, leftoverName.c_str(), False);
        while (XGetSelectionOwner(raw, leftoverAtom) != None) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(readLayout(raw), before);

        // Displays whose makers still run: this object's and another live one's.
        VirtualDisplaySpec spec;
        spec.pixelWidth = 1280;
        spec.pixelHeight = 720;
        spec.serial = 0xc0de;
        auto own = system_->createVirtualDisplay(spec);
        ASSERT_TRUE(own);
        auto running = DisplaySystem::create(address_);
        ASSERT_TRUE(running);
        spec.serial = 0xbeef;
        auto theirs = running->createVirtualDisplay(spec);
        ASSERT_TRUE(theirs);

        auto removed = system_->removeLeftoverVirtualDisplays();
        ASSERT_TRUE(removed);
        EXPECT_EQ(*removed, std::vector<std::string>{leftoverName});
        auto list = system_->activeDisplays();
        ASSERT_TRUE(list);
        EXPECT_FALSE(find(*list, leftoverName));
        EXPECT_TRUE(find(*list, DisplayIdentity::ownName(0xc0de)));
        EXPECT_TRUE(find(*list, DisplayIdentity::ownName(0xbeef)));
        EXPECT_EQ(running->removeLeftoverVirtualDisplays(), std::vector<std::string>{});  // nothing left over now

        ASSERT_TRUE(system_->destroyVirtualDisplay(*own).ok());
        running.reset();
        EXPECT_EQ(readLayout(raw), before);

        XRRDeleteMonitor(raw, root, foreign.name);
        XCloseDisplay(raw);
    });
}

// A server of this test's own, so it can be stopped under the display system.
TEST(DisplaySystemConnection, AServerThatGoesAwayIsReportedNotFatal)
{
    withTimeout(kTimeout, [&] {
        XTestSupport::PrivateXvfb server;
        ASSERT_FALSE(server.address().empty()) << "Xvfb could not be started";

        auto system = DisplaySystem::create(server.address());
        ASSERT_TRUE(system);
        ASSERT_TRUE(system->activeDisplays());

        server.stop();
        EXPECT_FALSE(system->connectedDisplays());
        EXPECT_EQ(system->apply(DisplayConfiguration().setMain(0)).fault(), DisplayFault::unavailable);
        EXPECT_FALSE(system->createVirtualDisplay(VirtualDisplaySpec{}));
        system.reset();  // and the process is still here
    });
}

// --- Xorg with the dummy driver --------------------------------------------------------------------------

// Raw Xlib for what the product never does itself: giving spare dummy outputs modes, EDID, and putting
// the server back the way the tests found it.
class DummyServer {
public:
    explicit DummyServer(const std::string& address) : dpy_(XOpenDisplay(address.c_str()))
    {
        if (dpy_) root_ = DefaultRootWindow(dpy_);
    }
    ~DummyServer()
    {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    RROutput output(const std::string& name)
    {
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
        RROutput found = None;
        for (int i = 0; res && i < res->noutput; ++i) {
            XRROutputInfo* info = XRRGetOutputInfo(dpy_, res, res->outputs[i]);
            if (info && name == std::string(info->name, size_t(info->nameLen))) found = res->outputs[i];
            if (info) XRRFreeOutputInfo(info);
        }
        if (res) XRRFreeScreenResources(res);
        return found;
    }

    // Offers the server's w×h mode on `output` (dummy outputs other than DUMMY0 start with none).
    void offerMode(RROutput output, int width, int height)
    {
        XErrorTrap trap(dpy_);
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
        for (int i = 0; res && i < res->nmode; ++i) {
            if (int(res->modes[i].width) == width && int(res->modes[i].height) == height) {
                XRRAddOutputMode(dpy_, output, res->modes[i].id);
                break;
            }
        }
        if (res) XRRFreeScreenResources(res);
        trap.finish();
    }

    void setEdid(RROutput output, const std::vector<uint8_t>& edid)
    {
        XErrorTrap trap(dpy_);
        Atom atom = XInternAtom(dpy_, "EDID", False);
        XRRChangeOutputProperty(dpy_, output, atom, XA_INTEGER, 8, PropModeReplace, edid.data(), int(edid.size()));
        EXPECT_EQ(trap.finish(), 0);
    }

    void removeEdid(RROutput output)
    {
        XErrorTrap trap(dpy_);
        XRRDeleteOutputProperty(dpy_, output, XInternAtom(dpy_, "EDID", False));
        trap.finish();
    }

    // Everything but DUMMY0 off, DUMMY0 at (0,0) and primary, framebuffer fitted to it.
    void reset()
    {
        XErrorTrap trap(dpy_);
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
        RROutput first = output("DUMMY0");
        RRCrtc firstCrtc = None;
        RRMode firstMode = None;
        int width = 0;
        int height = 0;
        for (int i = 0; res && i < res->ncrtc; ++i) {
            XRRCrtcInfo* info = XRRGetCrtcInfo(dpy_, res, res->crtcs[i]);
            if (!info) continue;
            bool isFirst = info->noutput == 1 && info->outputs[0] == first;
            if (isFirst) {
                firstCrtc = res->crtcs[i];
                firstMode = info->mode;
                width = int(info->width);
                height = int(info->height);
            } else if (info->mode != None) {
                XRRSetCrtcConfig(dpy_, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
            }
            XRRFreeCrtcInfo(info);
        }
        if (firstCrtc != None) {
            XRRSetCrtcConfig(dpy_, res, firstCrtc, CurrentTime, 0, 0, firstMode, RR_Rotate_0, &first, 1);
            XRRSetScreenSize(dpy_, root_, width, height, width * 254 / 960, height * 254 / 960);
        }
        XRRSetOutputPrimary(dpy_, root_, first);
        if (res) XRRFreeScreenResources(res);
        trap.finish();
    }

private:
    Display* dpy_ = nullptr;
    Window root_ = None;
};

class DummyDisplaySystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        address_ = XTestSupport::environment("ORVANE_TEST_DUMMY_DISPLAY");
        if (address_.empty()) {
            GTEST_SKIP() << "ORVANE_TEST_DUMMY_DISPLAY is not set: Xorg with the dummy driver did not start "
                            "(scripts/services/xorgdummy.sh); multi-output tests skipped";
        }
        withTimeout(kTimeout, [&] {
            server_ = std::make_unique<DummyServer>(address_);
            ASSERT_TRUE(server_->ok());
            server_->reset();
            system_ = DisplaySystem::create(address_);
        });
        ASSERT_TRUE(system_);
    }
    void TearDown() override
    {
        withTimeout(kTimeout, [&] {
            system_.reset();
            if (server_) server_->reset();
            server_.reset();
        });
    }

    // Turns DUMMY1 on right of DUMMY0 and DUMMY2 below it, in one configuration.
    void arrangeThree(DisplayID& d0, DisplayID& d1, DisplayID& d2)
    {
        d0 = DisplayID(server_->output("DUMMY0"));
        d1 = DisplayID(server_->output("DUMMY1"));
        d2 = DisplayID(server_->output("DUMMY2"));
        server_->offerMode(d1, 1920, 1080);
        server_->offerMode(d2, 1280, 720);
        auto main = system_->display(d0);
        ASSERT_TRUE(main);
        OutputState right{d1, "DUMMY1", "", main->bounds.width, 0, 0, 1920, 1080, 60, kRotationNormal, false};
        OutputState below{d2, "DUMMY2", "", 0, main->bounds.height, 0, 1280, 720, 60, kRotationNormal, false};
        ASSERT_TRUE(system_->apply(DisplayConfiguration().enable(right).enable(below)).ok());
    }

    std::string address_;
    std::unique_ptr<DummyServer> server_;
    std::unique_ptr<DisplaySystem> system_;
};

TEST_F(DummyDisplaySystem, ArrangesThreeOutputsAroundTheMainDisplay)
{
    withTimeout(kTimeout, [&] {
        XTestSupport::EventLog events(*system_);
        DisplayID d0 = 0, d1 = 0, d2 = 0;
        arrangeThree(d0, d1, d2);
        EXPECT_TRUE(events.waitForOutput(d1));
        EXPECT_TRUE(events.waitForOutput(d2));

        auto list = system_->activeDisplays();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 3u);
        auto main = *system_->display(d0);
        EXPECT_TRUE(main.main);
        EXPECT_EQ(system_->display(d1)->bounds, (DisplayRect{main.bounds.width, 0, 1920, 1080}));
        EXPECT_EQ(system_->display(d2)->bounds, (DisplayRect{0, main.bounds.height, 1280, 720}));

        // Put DUMMY1 left of the main display: the main display stays at the global origin while the
        // root window shifts under it, also with no primary set (as Xvfb starts).
        ASSERT_TRUE(system_->apply(DisplayConfiguration().setMain(0)).ok());
        events.clear();
        ASSERT_TRUE(system_->apply(DisplayConfiguration().moveOrigin(d1, -1920, 0)).ok());
        EXPECT_TRUE(events.waitForAny());
        auto moved = *system_->display(d1);
        main = *system_->display(d0);
        EXPECT_EQ(moved.bounds, (DisplayRect{-1920, 0, 1920, 1080}));
        EXPECT_EQ(moved.rootBounds.x, 0);
        EXPECT_EQ(main.bounds.x, 0);
        EXPECT_EQ(main.rootBounds.x, 1920);
        EXPECT_TRUE(main.main);

        // Making DUMMY1 main moves the global origin to it.
        ASSERT_TRUE(system_->apply(DisplayConfiguration().setMain(d1)).ok());
        EXPECT_TRUE(system_->display(d1)->main);
        EXPECT_EQ(system_->display(d0)->bounds.x, 1920);

        // Another client's change is announced and seen in the next listing.
        ASSERT_EQ(system_->activeDisplays()->size(), 3u);
        events.clear();
        server_->reset();
        EXPECT_TRUE(events.waitForOutput(d1));
        EXPECT_EQ(system_->activeDisplays()->size(), 1u);
    });
}

TEST_F(DummyDisplaySystem, SwitchesAnOutputOffAndBackAtItsRecordedModeAndPosition)
{
    withTimeout(kTimeout, [&] {
        DisplayID d0 = 0, d1 = 0, d2 = 0;
        arrangeThree(d0, d1, d2);
        auto record = system_->outputState(d1);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->modeWidth, 1920);
        EXPECT_EQ(record->x, system_->display(d0)->bounds.width);
        EXPECT_FALSE(record->main);
        auto before = *system_->display(d1);

        XTestSupport::EventLog events(*system_);
        ASSERT_TRUE(system_->apply(DisplayConfiguration().disable(d1)).ok());
        EXPECT_TRUE(events.waitForOutput(d1));
        auto active = system_->activeDisplays();
        ASSERT_TRUE(active);
        EXPECT_EQ(active->size(), 2u);
        EXPECT_FALSE(system_->isActive(d1));
        auto connected = system_->connectedDisplays();
        ASSERT_TRUE(connected);
        const DisplayDescription* off = find(*connected, "DUMMY1");
        ASSERT_TRUE(off) << "an output switched off stays listed among the connected ones";
        EXPECT_FALSE(off->active);
        EXPECT_EQ(off->uuid, before.uuid);
        EXPECT_EQ(system_->outputState(d1), std::nullopt);
        EXPECT_EQ(system_->apply(DisplayConfiguration().disable(d1)).fault(), DisplayFault::unknownDisplay);

        events.clear();
        ASSERT_TRUE(system_->apply(DisplayConfiguration().enable(*record)).ok());
        EXPECT_TRUE(events.waitForOutput(d1));
        auto back = system_->display(d1);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->bounds, before.bounds);
        EXPECT_EQ(back->pixelWidth, 1920);
        EXPECT_EQ(back->uuid, before.uuid);
        EXPECT_EQ(system_->apply(DisplayConfiguration().enable(*record)).fault(), DisplayFault::invalidRequest);

        // The main display itself, switched off and back with its record, is main again.
        auto mainRecord = system_->outputState(d0);
        ASSERT_TRUE(mainRecord && mainRecord->main);
        ASSERT_TRUE(system_->apply(DisplayConfiguration().disable(d0)).ok());
        EXPECT_FALSE(system_->isActive(d0));
        ASSERT_TRUE(system_->apply(DisplayConfiguration().enable(*mainRecord)).ok());
        auto main = system_->display(d0);
        EXPECT_TRUE(main->main);
        EXPECT_EQ(main->bounds.x, 0);
        EXPECT_EQ(system_->display(d1)->bounds, before.bounds);
    });
}

TEST_F(DummyDisplaySystem, RollsBackTheWholeConfigurationWhenTheServerRefusesAStep)
{
    withTimeout(kTimeout, [&] {
        DisplayID d0 = 0, d1 = 0, d2 = 0;
        arrangeThree(d0, d1, d2);
        auto before = system_->activeDisplays();
        ASSERT_TRUE(before);

        // The move is valid on its own; the mode id is not a mode of this server at all.
        DisplayID d3 = DisplayID(server_->output("DUMMY3"));
        server_->offerMode(d3, 1280, 720);
        OutputState bogus{d3, "DUMMY3", "", 5000, 0, 0, 1280, 720, 60, uint16_t(0x40), false};  // no such rotation
        auto status = system_->apply(DisplayConfiguration().moveOrigin(d1, 4000, 0).enable(bogus));
        EXPECT_FALSE(status.ok());
        EXPECT_EQ(status.fault(), DisplayFault::refused) << status.detail();
        auto after = system_->activeDisplays();
        ASSERT_TRUE(after);
        ASSERT_EQ(after->size(), before->size());
        for (size_t i = 0; i < after->size(); ++i) EXPECT_EQ((*after)[i].rootBounds, (*before)[i].rootBounds);

        // A display id the server does not know changes nothing either.
        EXPECT_EQ(system_->apply(DisplayConfiguration().moveOrigin(d1, 4000, 0).moveOrigin(0x7ffffff, 0, 0)).fault(),
                  DisplayFault::unknownDisplay);
        EXPECT_EQ(system_->display(d1)->rootBounds, find(*before, "DUMMY1")->rootBounds);
    });
}

TEST_F(DummyDisplaySystem, CarriesTheDesktopOnOurVirtualDisplayWhileTheOutputsAreOff)
{
    withTimeout(kTimeout, [&] {
        DisplayID d0 = DisplayID(server_->output("DUMMY0"));
        VirtualDisplaySpec request;
        request.serial = 0xfeed;
        auto own = system_->createVirtualDisplay(request);
        ASSERT_TRUE(own);
        auto record = system_->outputState(d0);
        ASSERT_TRUE(record);

        // The shape the recovery helper uses: our display to the origin and main, the output off, at once.
        auto off = system_->apply(DisplayConfiguration().moveOrigin(*own, 0, 0).disable(d0).setMain(*own));
        ASSERT_TRUE(off.ok()) << off.detail();
        auto list = system_->activeDisplays();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().id, *own);
        EXPECT_TRUE(list->front().main);
        EXPECT_EQ(list->front().rootBounds, (DisplayRect{0, 0, 1920, 1080}));

        // And back: the output at its recorded place as main, ours parked to its right.
        ASSERT_TRUE(system_->apply(DisplayConfiguration().moveOrigin(*own, record->modeWidth, 0).enable(*record)).ok());
        auto main = system_->display(d0);
        ASSERT_TRUE(main);
        EXPECT_TRUE(main->main);
        EXPECT_EQ(main->rootBounds.x, 0);
        EXPECT_EQ(system_->display(*own)->bounds.x, record->modeWidth);
        ASSERT_TRUE(system_->destroyVirtualDisplay(*own).ok());
        EXPECT_EQ(system_->activeDisplays()->size(), 1u);
    });
}

// Where the pointer ends up after XTest moves it to (x, y) in root pixels.
std::pair<int, int> pointerAfterMovingTo(const std::string& address, int x, int y)
{
    Display* dpy = XOpenDisplay(address.c_str());
    if (!dpy) return {-1, -1};
    XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
    XSync(dpy, False);
    Window rootReturn = None;
    Window child = None;
    int rootX = -1;
    int rootY = -1;
    int winX = 0;
    int winY = 0;
    unsigned int mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &rootReturn, &child, &rootX, &rootY, &winX, &winY, &mask);
    XCloseDisplay(dpy);
    return {rootX, rootY};
}

// The "ORVANE-…" modes the server holds (ours, shown or not).
std::vector<std::string> ownModes(const std::string& address)
{
    std::vector<std::string> names;
    Display* dpy = XOpenDisplay(address.c_str());
    if (!dpy) return names;
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy))) {
        for (int i = 0; i < res->nmode; ++i) {
            std::string name(res->modes[i].name, res->modes[i].nameLength);
            if (DisplayIdentity::isOwnName(name)) names.push_back(name);
        }
        XRRFreeScreenResources(res);
    }
    XCloseDisplay(dpy);
    return names;
}

TEST_F(DummyDisplaySystem, PutsOurVirtualDisplayOnASpareOutputWhereThePointerReachesIt)
{
    withTimeout(kTimeout, [&] {
        VirtualDisplaySpec request;
        request.pixelWidth = 1280;
        request.pixelHeight = 720;
        request.refreshHz = 75;
        request.name = "Test Display";
        request.serial = 0xa11;
        auto own = system_->createVirtualDisplay(request);
        ASSERT_TRUE(own);
        auto main = system_->display(DisplayID(server_->output("DUMMY0")));
        ASSERT_TRUE(main);
        auto d = system_->display(*own);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->connector, DisplayIdentity::ownName(0xa11));
        EXPECT_TRUE(d->hasOwnIdentity());
        EXPECT_EQ(d->serial, 0xa11u);
        EXPECT_FALSE(d->physical);
        EXPECT_EQ(d->productName, "Test Display");
        EXPECT_DOUBLE_EQ(d->refreshHz, 75.0);
        EXPECT_EQ(d->rootBounds, (DisplayRect{main->rootBounds.right(), 0, 1280, 720}));
        EXPECT_EQ(system_->modes(*own).size(), 1u);
        EXPECT_EQ(ownModes(address_), std::vector<std::string>{DisplayIdentity::ownName(0xa11)});

        // The reason it is an output: the server lets the pointer onto it.
        const int x = d->rootBounds.x + 600;
        EXPECT_EQ(pointerAfterMovingTo(address_, x, 300), std::make_pair(x, 300));

        // Arranged like any display: moved left of the main display, then back.
        ASSERT_TRUE(system_->apply(DisplayConfiguration().moveOrigin(*own, -1280, 0)).ok());
        EXPECT_EQ(system_->display(*own)->bounds, (DisplayRect{-1280, 0, 1280, 720}));
        ASSERT_TRUE(system_->apply(DisplayConfiguration().moveOrigin(*own, main->bounds.width, 0)).ok());

        ASSERT_TRUE(system_->destroyVirtualDisplay(*own).ok());
        EXPECT_FALSE(system_->display(*own) && system_->display(*own)->active);
        EXPECT_TRUE(ownModes(address_).empty());
        auto list = system_->activeDisplays();
        ASSERT_TRUE(list);
        EXPECT_EQ(list->size(), 1u);
        EXPECT_EQ(pointerAfterMovingTo(address_, x, 300).first, main->rootBounds.right() - 1);

        // The output is spare again, whatever the driver now says of it: not listed, and taken again.
        auto connected = system_->connectedDisplays();
        ASSERT_TRUE(connected);
        EXPECT_TRUE(std::none_of(connected->begin(), connected->end(), [&](const auto& c) { return c.id == *own; }));
        auto again = system_->createVirtualDisplay(request);
        EXPECT_EQ(again, own);
        if (again) {
            EXPECT_TRUE(system_->destroyVirtualDisplay(*again).ok());
        }
    });
}

// On a spare output the display offers every mode it was made with and switches between them in place:
// the same output, still ours (a sweep for leftovers by another process leaves it alone), and all its
// modes go with it.
TEST_F(DummyDisplaySystem, OurDisplayOnASpareOutputSwitchesBetweenItsModesInPlace)
{
    withTimeout(kTimeout, [&] {
        VirtualDisplaySpec request;
        request.pixelWidth = 1280;
        request.pixelHeight = 800;
        request.refreshHz = 120;
        request.serial = 0xb22;
        request.modes = {{1280, 800, 60}, {2560, 1600, 120}};
        auto own = system_->createVirtualDisplay(request);
        ASSERT_TRUE(own);
        ASSERT_EQ(system_->display(*own)->rootBounds.width, 1280);

        std::vector<std::tuple<int, int, double, bool>> offered;
        uint32_t large = 0;
        for (const auto& m : system_->modes(*own)) {
            offered.emplace_back(m.width, m.height, std::round(m.refreshHz), m.preferred);
            if (m.width == 2560) large = m.id;
        }
        std::sort(offered.begin(), offered.end());
        EXPECT_EQ(offered, (std::vector<std::tuple<int, int, double, bool>>{
                               {1280, 800, 60, false}, {1280, 800, 120, true}, {2560, 1600, 120, false}}));
        EXPECT_EQ(ownModes(address_).size(), 3u);

        ASSERT_NE(large, 0u);
        ASSERT_TRUE(system_->apply(DisplayConfiguration().setMode(*own, large)).ok());
        auto d = system_->display(*own);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->id, *own);
        EXPECT_EQ(d->rootBounds.width, 2560);
        EXPECT_EQ(d->rootBounds.height, 1600);
        EXPECT_EQ(d->connector, DisplayIdentity::ownName(0xb22));
        EXPECT_TRUE(d->hasOwnIdentity());
        EXPECT_DOUBLE_EQ(d->refreshHz, 120.0);

        auto other = DisplaySystem::create(address_);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->removeLeftoverVirtualDisplays(), std::vector<std::string>{});
        other.reset();
        EXPECT_TRUE(system_->display(*own) && system_->display(*own)->active);
        EXPECT_EQ(ownModes(address_).size(), 3u);

        ASSERT_TRUE(system_->destroyVirtualDisplay(*own).ok());
        EXPECT_TRUE(ownModes(address_).empty());
        EXPECT_EQ(system_->activeDisplays()->size(), 1u);
    });
}

TEST_F(DummyDisplaySystem, RemovesAnOutputDisplayLeftByACrashedRun)
{
    withTimeout(kTimeout, [&] {
        const std::string leftoverName = DisplayIdentity::ownName(0xdead);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto crashing = DisplaySystem::create(address_);
            VirtualDisplaySpec spec;
            spec.serial = 0xdead;
            auto made = crashing ? crashing->createVirtualDisplay(spec) : std::nullopt;
            const bool onOutput = made && crashing->display(*made) && crashing->modes(*made).size() == 1 &&
                                  ownModes(address_).size() == 1;
            // Main during its session, as a High Performance session leaves it.
            const bool main = onOutput && crashing->apply(DisplayConfiguration().setMain(*made)).ok();
            std::_Exit(main ? 0 : 1);  // no destructor: the display stays, as after a crash
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not create its display";
        Display* raw = XOpenDisplay(address_.c_str());
        ASSERT_TRUE(raw);
        Atom leftoverAtom = XInternAtom(raw, leftoverName.c_str(), False);
        while (XGetSelectionOwner(raw, leftoverAtom) != None) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        XCloseDisplay(raw);

        VirtualDisplaySpec spec;
        spec.serial = 0xc0de;
        auto own = system_->createVirtualDisplay(spec);
        ASSERT_TRUE(own);
        auto removed = system_->removeLeftoverVirtualDisplays();
        ASSERT_TRUE(removed);
        EXPECT_EQ(*removed, std::vector<std::string>{leftoverName});
        EXPECT_EQ(ownModes(address_), std::vector<std::string>{DisplayIdentity::ownName(0xc0de)});
        auto list = system_->activeDisplays();
        ASSERT_TRUE(list);
        EXPECT_FALSE(find(*list, leftoverName));
        ASSERT_TRUE(find(*list, DisplayIdentity::ownName(0xc0de)));
        EXPECT_EQ(find(*list, "DUMMY0")->rootBounds.x, 0);
        // The physical output is the primary again, as it was before the crashed run took it.
        raw = XOpenDisplay(address_.c_str());
        ASSERT_TRUE(raw);
        EXPECT_EQ(XRRGetOutputPrimary(raw, DefaultRootWindow(raw)), server_->output("DUMMY0"));
        XCloseDisplay(raw);
        ASSERT_TRUE(system_->destroyVirtualDisplay(*own).ok());
        EXPECT_TRUE(ownModes(address_).empty());
    });
}

TEST_F(DummyDisplaySystem, ReadsEdidIdentityAndSeesItChange)
{
    withTimeout(kTimeout, [&] {
        DisplayID d0 = 0, d1 = 0, d2 = 0;
        arrangeThree(d0, d1, d2);
        XTestSupport::EventLog events(*system_);
        server_->setEdid(d2, EdidFixtures::bytes(EdidFixtures::kDesktop));
        EXPECT_TRUE(events.waitForOutput(d2));
        auto d = system_->display(d2);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->vendor, 0x10ACu);
        EXPECT_EQ(d->model, 0x42DCu);
        EXPECT_EQ(d->serial, 808597589u);
        EXPECT_EQ(d->productName, "DELL U2724DE");
        EXPECT_EQ(d->uuid, DisplayIdentity::uuidFor(0x10AC, 0x42DC, 808597589, "DUMMY2"));
        EXPECT_TRUE(d->physical);
        EXPECT_EQ(system_->display(d1)->uuid, DisplayIdentity::uuidForConnector("DUMMY1"));
        server_->removeEdid(d2);
    });
}

}  // namespace
