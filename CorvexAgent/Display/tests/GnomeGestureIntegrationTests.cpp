// The viewer's system gestures and shortcuts on a GNOME desktop do the desktop's own actions: each
// presses exactly the keys the desktop's settings bind to its action (read through GSettings, here a
// keyfile of the test's own), a gesture whose action is bound to nothing presses nothing, and the
// stand-in keys an application would take (Control with the arrows, F11) never reach the focused client.

#include "CorvexAgent/Display/InputInjector.h"
#include "Platform/Gnome/testing/OwnGnomeDesktopTest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

class GnomeGestures : public OwnGnomeDesktopTest {
protected:
    void SetUp() override {
        OwnGnomeDesktopTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // The desktop's settings, as the host reads them: a keyfile of this test's. The compositor
        // keeps its own (GNOME's defaults), so the keys bound here reach the client.
        const std::string config = folder_ + "/config";
        std::filesystem::create_directories(config + "/glib-2.0/settings");
        std::ofstream(config + "/glib-2.0/settings/keyfile") << "[org/gnome/desktop/wm/keybindings]\n"
                                                                 "switch-to-workspace-left=['<Shift><Alt>F3']\n"
                                                                 "switch-to-workspace-right=['<Control><Shift>F4', '<Super>Right']\n"
                                                                 "show-desktop=@as []\n"
                                                                 "switch-applications=['<Control><Shift>F6']\n"
                                                                 "[org/gnome/mutter]\n"
                                                                 "overlay-key='F9'\n";
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // This process is the host of that desktop.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", std::getenv("ORVANE_TEST_GNOME_BUS"), 1);
        ::setenv("XDG_RUNTIME_DIR", std::getenv("ORVANE_TEST_GNOME_RUNTIME"), 1);
        ::setenv("WAYLAND_DISPLAY", std::getenv("ORVANE_TEST_WAYLAND_DISPLAY"), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("PIPEWIRE_REMOTE");
        std::string error;
        ASSERT_TRUE(client_.start(&error)) << error;
        ASSERT_TRUE(client_.paint("#202020", &error)) << error;
        InputInjector::Environment environment = InputInjector::desktopEnvironment(nullptr);
        ASSERT_TRUE(environment.poster) << "the compositor's input session could not be made";
        ASSERT_TRUE(environment.gestureKeys) << "the GNOME backend was not chosen";
        environment.mainQueue = DispatchQueue::create("test.main");
        injector_ = InputInjector::create(queue_, std::move(environment));
    }

    // The X keycodes the client reports until the marker key (x, 53) arrives, the marker left out.
    std::vector<int> keysUntilMarker() {
        queue_->sync([this] { injector_->handle(TextInput{"x", {}}); });
        std::vector<int> codes;
        for (std::string line = client_.awaitLine("key ", 5000); !line.empty(); line = client_.awaitLine("key ", 5000)) {
            std::istringstream fields(line.substr(4));
            int code = -1;
            fields >> code;
            if (code == 53) return codes;
            codes.push_back(code);
        }
        codes.push_back(-1);  // the marker never came
        return codes;
    }

    DispatchQueuePtr queue_ = DispatchQueue::create("corvex.server");
    GnomeTestDesktop::ColourClient client_;
    std::shared_ptr<InputInjector> injector_;
};

TEST_F(GnomeGestures, EachGesturePressesExactlyTheDesktopsBindingAndAnUnboundOneNothing) {
    ASSERT_EQ(keysUntilMarker(), std::vector<int>{}) << "the client does not have the keyboard";
    struct Case {
        SystemGesture gesture;
        std::vector<int> keys;  // X keycodes as the client reports them, in order
    };
    const Case cases[] = {
        {SystemGesture::missionControl, {75}},          // the overlay key, F9
        {SystemGesture::appExpose, {75}},               // the overview as well
        {SystemGesture::spaceLeft, {50, 64, 69}},       // Shift, Alt, F3
        {SystemGesture::spaceRight, {37, 50, 70}},      // the first binding: Control, Shift, F4
        {SystemGesture::showDesktop, {}},               // bound to nothing
    };
    for (const Case& c : cases) {
        queue_->sync([&] { injector_->perform(c.gesture); });
        EXPECT_EQ(keysUntilMarker(), c.keys) << rawValue(c.gesture);
    }
    // The shortcut texts do the desktop's actions too: command-space its overview, command-Tab its
    // application switcher.
    queue_->sync([&] { injector_->handle(TextInput{" ", KeyModifiers::command}); });
    EXPECT_EQ(keysUntilMarker(), std::vector<int>{75});
    queue_->sync([&] { injector_->handle(TextInput{"\t", KeyModifiers::command}); });
    EXPECT_EQ(keysUntilMarker(), (std::vector<int>{37, 50, 72}));  // Control, Shift, F6
}

}  // namespace
