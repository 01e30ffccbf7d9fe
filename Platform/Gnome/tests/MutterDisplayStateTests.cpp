// The compositor's monitor arrangement read from its display-config reply: positions, sizes in the
// logical layout (scaled) and the physical one, rotation, and the primary monitor.

#include "Platform/Gnome/MutterDisplayState.h"

#include <gtest/gtest.h>

namespace {

GVariant* reply(const char* text) {
    GError* error = nullptr;
    GVariant* value = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
    EXPECT_TRUE(value) << (error ? error->message : "");
    return value;
}

constexpr const char* kTwoMonitors =
    "(uint32 7,"
    " [(('eDP-1', 'BOE', '0x0bca', '0x00000000'),"
    "   [('2880x1800@60.000', 2880, 1800, 60.0, 2.0, [1.0, 2.0], {'is-current': <true>, 'is-preferred': <true>}),"
    "    ('1920x1200@60.000', 1920, 1200, 60.0, 1.0, [1.0], @a{sv} {})],"
    "   {'is-builtin': <true>, 'display-name': <'Built-in display'>}),"
    "  (('HDMI-1', 'DEL', 'U2720Q', 'ABC123'),"
    "   [('1920x1080@60.000', 1920, 1080, 60.0, 1.0, [1.0], {'is-current': <true>})],"
    "   {'display-name': <'Dell 27\"'>})],"
    " [(0, 0, 2.0, uint32 0, true, [('eDP-1', 'BOE', '0x0bca', '0x00000000')], @a{sv} {}),"
    "  (1440, 0, 1.0, uint32 1, false, [('HDMI-1', 'DEL', 'U2720Q', 'ABC123')], @a{sv} {})],"
    " {'layout-mode': <uint32 %u>})";

TEST(MutterDisplayState, ReadsMonitorsAndTheirPlacesInBothLayouts) {
    struct Case {
        unsigned layoutMode;
        int builtinWidth, builtinHeight;
    };
    for (const Case c : {Case{2, 1440, 900}, Case{1, 2880, 1800}}) {
        gchar* text = g_strdup_printf(kTwoMonitors, c.layoutMode);
        GVariant* value = reply(text);
        g_free(text);
        ASSERT_TRUE(value);
        const auto state = MutterDisplayState::parse(value);
        g_variant_unref(value);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->serial, 7u);
        ASSERT_EQ(state->monitors.size(), 2u);
        EXPECT_TRUE(state->monitors[0].builtin);
        EXPECT_EQ(state->monitors[1].displayName, "Dell 27\"");
        ASSERT_TRUE(state->monitors[0].currentMode());
        EXPECT_EQ(state->monitors[0].currentMode()->width, 2880);
        ASSERT_EQ(state->logicalMonitors.size(), 2u);
        const auto& builtin = state->logicalMonitors[0];
        EXPECT_TRUE(builtin.primary);
        EXPECT_EQ(builtin.width, c.builtinWidth);
        EXPECT_EQ(builtin.height, c.builtinHeight);
        // The external monitor is turned a quarter: taller than wide.
        const auto& external = state->logicalMonitors[1];
        EXPECT_EQ(external.x, 1440);
        EXPECT_EQ(external.width, 1080);
        EXPECT_EQ(external.height, 1920);
        EXPECT_EQ(state->logicalMonitorAt(1500, 1850), &external);
        EXPECT_EQ(state->logicalMonitorAt(5000, 0), nullptr);
    }
}

TEST(MutterDisplayState, RefusesRepliesOfAnotherShape) {
    GVariant* value = reply("(uint32 1, 'not a monitor list')");
    ASSERT_TRUE(value);
    EXPECT_FALSE(MutterDisplayState::parse(value));
    g_variant_unref(value);
    EXPECT_FALSE(MutterDisplayState::parse(nullptr));
}

}  // namespace
