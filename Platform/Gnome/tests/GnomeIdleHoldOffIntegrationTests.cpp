// Holding a GNOME desktop's idle off while it is streamed, against stand-in idle services on a private
// bus daemon the test starts: what is asked of them, with which flag and cookie, on which desktop
// service, and what happens when the bus goes away.

#include "Platform/Gnome/GnomeIdleInhibitor.h"
#include "Platform/Gnome/GnomeScreenShield.h"
#include "Platform/Gnome/testing/FakeIdleService.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

using FakeIdleServices::Call;
using FakeIdleServices::PrivateBus;
using FakeIdleServices::Service;

const std::string kApp = "app.orvane.agent";

class GnomeIdleHoldOff : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(bus_.start(&error)) << error;
    }
    std::unique_ptr<Service> startService(Service::Kind kind) {
        std::string error;
        auto service = Service::start(bus_.address(), kind, &error);
        EXPECT_TRUE(service) << error;
        return service;
    }

    PrivateBus bus_;
};

TEST_F(GnomeIdleHoldOff, EachHoldIsTakenWithTheIdleFlagAndReleasedWithItsOwnCookie) {
    auto manager = startService(Service::Kind::sessionManager);
    ASSERT_TRUE(manager);
    GnomeIdleInhibitor inhibitor(GnomeDesktop::at(bus_.address(), "/nonexistent"), kApp);

    auto first = inhibitor.holdOff("Streaming this desktop");
    ASSERT_TRUE(first);  // a token that tells itself apart from none
    std::vector<Call> calls = manager->awaitCalls(1, 5000);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "Inhibit");
    EXPECT_EQ(calls[0].application, kApp);
    EXPECT_EQ(calls[0].toplevel, 0u);
    EXPECT_EQ(calls[0].reason, "Streaming this desktop");
    EXPECT_EQ(calls[0].flags, 8u);  // idle only: logging out and suspending stay the user's

    // A second hold (the outputs switched off) begins before the first ends; each ends with its cookie.
    auto second = inhibitor.holdOff("Streaming this desktop");
    first.reset();
    calls = manager->awaitCalls(3, 5000);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].method, "Inhibit");
    EXPECT_EQ(calls[2].method, "Uninhibit");
    EXPECT_EQ(calls[2].cookie, calls[0].cookie);
    EXPECT_NE(calls[1].cookie, calls[0].cookie);

    // A token dropped before its hold was answered still releases it.
    inhibitor.holdOff("Streaming this desktop").reset();
    second.reset();
    calls = manager->awaitCalls(6, 5000);
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[3].method, "Inhibit");
    EXPECT_EQ(calls[4].method, "Uninhibit");
    EXPECT_EQ(calls[4].cookie, calls[3].cookie);
    EXPECT_EQ(calls[5].method, "Uninhibit");
    EXPECT_EQ(calls[5].cookie, calls[1].cookie);
    // All from one connection of ours: the holds end with it if the program dies.
    for (const Call& call : calls) EXPECT_EQ(call.sender, calls[0].sender);
    inhibitor.settle();
}

TEST_F(GnomeIdleHoldOff, TheScreenSaverHoldsTheIdleOffWhereTheSessionManagerIsAbsent) {
    struct Case {
        const char* name;
        bool sessionManager;
        bool screenSaver;
        const char* expectedHolder;  // null: none asked
    };
    const Case cases[] = {
        {"both", true, true, "sessionManager"},
        {"screen saver only", false, true, "screenSaver"},
        {"neither", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = c.sessionManager ? startService(Service::Kind::sessionManager) : nullptr;
        auto saver = c.screenSaver ? startService(Service::Kind::screenSaver) : nullptr;
        GnomeIdleInhibitor inhibitor(GnomeDesktop::at(bus_.address(), "/nonexistent"), kApp);
        testing::internal::CaptureStderr();
        auto token = inhibitor.holdOff("Streaming this desktop");
        inhibitor.settle();
        token.reset();
        inhibitor.settle();
        const std::string log = testing::internal::GetCapturedStderr();

        const std::vector<Call> managerCalls = manager ? manager->calls() : std::vector<Call>{};
        const std::vector<Call> saverCalls = saver ? saver->calls() : std::vector<Call>{};
        if (!c.expectedHolder) {
            EXPECT_NE(log.find("neither a session manager nor a screen saver"), std::string::npos) << log;
            continue;
        }
        const bool byManager = std::string(c.expectedHolder) == "sessionManager";
        const std::vector<Call>& holder = byManager ? managerCalls : saverCalls;
        EXPECT_TRUE((byManager ? saverCalls : managerCalls).empty());
        ASSERT_EQ(holder.size(), 2u);
        EXPECT_EQ(holder[0].method, "Inhibit");
        EXPECT_EQ(holder[0].application, kApp);
        EXPECT_EQ(holder[0].reason, "Streaming this desktop");
        EXPECT_EQ(holder[1].method, byManager ? "Uninhibit" : "UnInhibit");
        EXPECT_EQ(holder[1].cookie, holder[0].cookie);
    }
}

TEST_F(GnomeIdleHoldOff, ABusThatGoesAwayIsLoggedAndTheNextHoldUsesTheBusThatCameBack) {
    std::optional<GnomeIdleInhibitor> inhibitor;
    inhibitor.emplace(GnomeDesktop::at(bus_.address(), "/nonexistent"), kApp);
    {
        auto manager = startService(Service::Kind::sessionManager);
        ASSERT_TRUE(manager);
        auto token = inhibitor->holdOff("Streaming this desktop");
        ASSERT_EQ(manager->awaitCalls(1, 5000).size(), 1u);
        inhibitor->settle();  // the hold is answered
        manager.reset();
        bus_.stop();  // the desktop's bus is gone, and the hold with our connection
        testing::internal::CaptureStderr();
        token.reset();
        inhibitor->settle();  // the release neither hangs nor fails loudly
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("bus went away"), std::string::npos) << log;
    }

    // The desktop's bus comes back: the next session's hold reaches it on a new connection.
    std::string error;
    ASSERT_TRUE(bus_.start(&error)) << error;
    auto manager = startService(Service::Kind::sessionManager);
    ASSERT_TRUE(manager);
    auto token = inhibitor->holdOff("Streaming this desktop");
    const std::vector<Call> calls = manager->awaitCalls(1, 5000);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, 8u);
    // The inhibitor may go before its last token; the release still goes out.
    inhibitor.reset();
    token.reset();
    const std::vector<Call> released = manager->awaitCalls(2, 5000);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[1].method, "Uninhibit");
    EXPECT_EQ(released[1].cookie, calls[0].cookie);
}

}  // namespace

namespace {

// The lock shortcut locks with GNOME's own screen shield when the desktop has one, says so when the
// desktop has none (a compositor without the shell), and does not ask when the desktop's settings
// forbid locking (the shell would ignore it and nothing would say so).
TEST_F(GnomeIdleHoldOff, TheScreenLocksThroughTheDesktopsShieldUnlessItHasNoneOrForbidsIt) {
    // The desktop's settings, as the host reads them: this process's own, in memory.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    const GnomeDesktop desktop = GnomeDesktop::at(bus_.address(), "/nonexistent");

    EXPECT_EQ(GnomeScreenShield::lock(desktop), GnomeScreenShield::Result::unavailable);
    auto shield = startService(Service::Kind::screenShield);
    ASSERT_TRUE(shield);
    EXPECT_EQ(GnomeScreenShield::lock(desktop), GnomeScreenShield::Result::locked);
    ASSERT_EQ(shield->calls().size(), 1u);
    EXPECT_EQ(shield->calls()[0].method, "Lock");

    GSettings* lockdown = g_settings_new("org.gnome.desktop.lockdown");
    ASSERT_TRUE(g_settings_set_boolean(lockdown, "disable-lock-screen", TRUE));
    EXPECT_EQ(GnomeScreenShield::lock(desktop), GnomeScreenShield::Result::forbidden);
    EXPECT_EQ(shield->calls().size(), 1u);
    g_settings_reset(lockdown, "disable-lock-screen");
    g_object_unref(lockdown);
}

}  // namespace
