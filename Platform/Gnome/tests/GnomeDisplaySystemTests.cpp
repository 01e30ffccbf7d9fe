// The GNOME display listing built from one compositor state: global positions put the primary at
// (0,0) whatever the compositor's own origin, our virtual monitor carries our identity and name, and a
// monitor that shows nothing is listed as connected but not active.

#include "Platform/Gnome/GnomeDisplaySystem.h"

#include <gtest/gtest.h>

#include <string>

namespace {

MutterDisplayState stateFrom(const char* text) {
    GVariant* value = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
    EXPECT_TRUE(value);
    auto state = MutterDisplayState::parse(value);
    g_variant_unref(value);
    return state.value_or(MutterDisplayState{});
}

MutterDisplayState threeMonitors() {
    const char* text =
        "(uint32 3,"
        " [(('DP-1', 'GSM', '0x5b7f', '0x0001e240'), [('2560x1440@59.951', 2560, 1440, 59.951, 1.0, [1.0], {'is-current': <true>})], @a{sv} {}),"
        "  (('Meta-1', 'MetaVendor', 'MetaVirtualMonitor', '0x01'), [('1024x768@60.000', 1024, 768, 60.0, 1.0, [1.0], {'is-current': <true>})], @a{sv} {}),"
        "  (('HDMI-2', 'DEL', '0xa0b1', '0x0'), [('1920x1080@60.000', 1920, 1080, 60.0, 1.0, [1.0], @a{sv} {})], @a{sv} {})],"
        " [(1024, 0, 1.0, uint32 0, true, [('DP-1', 'GSM', '0x5b7f', '0x0001e240')], @a{sv} {}),"
        "  (0, 0, 1.0, uint32 0, false, [('Meta-1', 'MetaVendor', 'MetaVirtualMonitor', '0x01')], @a{sv} {})],"
        " {'layout-mode': <uint32 2>})";
    return stateFrom(text);
}

// The headless compositor's monitor next to a remote-desktop virtual monitor another process records,
// as the output recovery helper sees them; `serial` is the compositor's configuration serial.
MutterDisplayState headlessWithRemote(unsigned serial, bool headlessOn) {
    const std::string text =
        "(uint32 " + std::to_string(serial) + ","
        " [(('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00'), [('1280x800@60.000', 1280, 800, 60.0, 1.0, [1.0], {'is-current': <true>})], @a{sv} {}),"
        "  (('Meta-2', 'MetaVendor', 'Virtual remote monitor', '0x000003'), [('1024x768@60.000', 1024, 768, 60.0, 1.0, [1.0], {'is-current': <true>})], @a{sv} {})],"
        " [" + std::string(headlessOn ? "(1024, 0, 1.0, uint32 0, false, [('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00')], @a{sv} {})," : "") +
        "  (0, 0, 1.0, uint32 0, true, [('Meta-2', 'MetaVendor', 'Virtual remote monitor', '0x000003')], @a{sv} {})],"
        " {'layout-mode': <uint32 2>})";
    return stateFrom(text.c_str());
}

TEST(GnomeDisplaySystem, DescribesEachMonitorInGlobalPositionsWithOurOwnMarked) {
    VirtualDisplaySpec spec;
    spec.name = "Remote display";
    spec.serial = 0xab12;
    const auto displays = GnomeDisplaySystem::describe(threeMonitors(), {{"Meta-1", spec}});
    ASSERT_EQ(displays.size(), 3u);

    const DisplayDescription& lg = displays[0];
    EXPECT_TRUE(lg.main);
    EXPECT_TRUE(lg.active);
    EXPECT_TRUE(lg.physical);
    EXPECT_EQ(lg.bounds, (DisplayRect{0, 0, 2560, 1440}));
    EXPECT_EQ(lg.rootBounds, (DisplayRect{1024, 0, 2560, 1440}));
    EXPECT_EQ(lg.model, 0x5b7fu);
    EXPECT_EQ(lg.serial, 123456u);
    EXPECT_EQ(lg.id, GnomeDisplaySystem::idFor("DP-1"));

    const DisplayDescription& ours = displays[1];
    EXPECT_TRUE(ours.hasOwnIdentity());
    EXPECT_FALSE(ours.physical);
    EXPECT_EQ(ours.productName, "Remote display");
    EXPECT_EQ(ours.serial, 0xab12u);
    EXPECT_EQ(ours.bounds, (DisplayRect{-1024, 0, 1024, 768}));
    EXPECT_EQ(ours.screenName, "Meta-1");

    const DisplayDescription& off = displays[2];
    EXPECT_FALSE(off.active);
    EXPECT_TRUE(off.physical);
    EXPECT_NE(off.uuid, lg.uuid);
}

// Output recovery lists in the helper, which did not make the agent's virtual monitor: with the
// options it uses, a remote-desktop virtual monitor is ours and a headless screen physical (tests
// only); without them neither. Identity (id, UUID) follows the monitor, not the compositor's
// configuration serial, which changes with every arrangement.
TEST(GnomeDisplaySystem, OutputRecoveryListsRemoteMonitorsAsOursAndKeepsIdentityAcrossSerials) {
    GnomeDisplayOptions recovery;
    recovery.remoteMonitorsAreOwn = true;
    recovery.headlessMonitorsArePhysical = true;
    const auto plain = GnomeDisplaySystem::describe(headlessWithRemote(5, true), {});
    const auto before = GnomeDisplaySystem::describe(headlessWithRemote(5, true), {}, recovery);
    const auto after = GnomeDisplaySystem::describe(headlessWithRemote(9, false), {}, recovery);
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);

    EXPECT_FALSE(plain[0].physical);
    EXPECT_FALSE(plain[1].hasOwnIdentity());
    EXPECT_TRUE(before[0].physical);
    EXPECT_TRUE(before[1].hasOwnIdentity());
    EXPECT_FALSE(before[1].physical);
    EXPECT_EQ(before[1].serial, 3u);
    EXPECT_EQ(before[1].screenName, "Meta-2");

    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(before[i].id, after[i].id);
        EXPECT_EQ(before[i].uuid, after[i].uuid);
        EXPECT_EQ(before[i].id, plain[i].id);
    }
    EXPECT_NE(before[0].uuid, before[1].uuid);
    EXPECT_TRUE(before[0].active);
    EXPECT_FALSE(after[0].active);
    EXPECT_TRUE(after[1].main);
}

}  // namespace
