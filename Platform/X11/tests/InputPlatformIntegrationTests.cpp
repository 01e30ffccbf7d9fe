// The input backends against Xvfb: XTest posting, the pointer read-back, Unicode typing through spare
// keycodes, XTEST device recognition and the window list without a window manager.

#include "Platform/Desktop/EventPoster.h"
#include "Platform/Desktop/WindowList.h"
#include "Platform/X11/XTestDevices.h"
#include "Platform/X11/tests/XTestSupport.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include <poll.h>

namespace {

using XTestSupport::withTimeout;

constexpr double kTimeout = 30;

class InputPlatform : public ::testing::Test {
protected:
    void SetUp() override {
        address_ = XTestSupport::environment("ORVANE_TEST_DISPLAY");
        ASSERT_FALSE(address_.empty()) << "ORVANE_TEST_DISPLAY is not set: run these tests through scripts/test, "
                                          "which starts Xvfb (scripts/services/xvfb.sh)";
        withTimeout(kTimeout, [&] { poster_ = EventPoster::create(address_); });
        ASSERT_TRUE(poster_) << "cannot open " << address_ << " with XTEST";
    }
    void TearDown() override {
        withTimeout(kTimeout, [&] { poster_.reset(); });
    }

    std::string address_;
    std::shared_ptr<EventPoster> poster_;
};

// A round trip on the poster's own connection: the server has handled everything it sent before.
void settle(EventPoster& poster) { (void)poster.pointerPosition(); }

// Every keysym of every key, in all its groups and levels (eight places a key, unused ones empty).
std::vector<KeySym> keyboardMapping(Display* display) {
    std::vector<KeySym> result;
    XkbDescPtr keymap = XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd);
    if (!keymap) return result;
    for (int code = keymap->min_key_code; code <= keymap->max_key_code; ++code) {
        const KeySym* syms = XkbKeySymsPtr(keymap, code);
        const int count = std::min(XkbKeyNumSyms(keymap, code), 8);
        result.insert(result.end(), syms, syms + count);
        result.insert(result.end(), size_t(8 - count), KeySym(NoSymbol));
    }
    XkbFreeKeyboard(keymap, 0, True);
    return result;
}

TEST_F(InputPlatform, MotionAndWarpMoveThePointer) {
    withTimeout(kTimeout, [&] {
        poster_->motion(123, 456);
        EXPECT_EQ(poster_->pointerPosition(), (EventPoster::Point{123, 456}));
        poster_->warpPointer(10, 20);
        EXPECT_EQ(poster_->pointerPosition(), (EventPoster::Point{10, 20}));
    });
}

TEST_F(InputPlatform, TypingBindsSpareKeycodesAndRestoreGivesThemBack) {
    withTimeout(kTimeout, [&] {
        Display* display = XOpenDisplay(address_.c_str());
        ASSERT_TRUE(display);
        const auto before = keyboardMapping(display);
        poster_->typeText(U"\u0416\u20AC");
        settle(*poster_);
        const auto during = keyboardMapping(display);
        EXPECT_NE(during, before);
        EXPECT_NE(std::find(during.begin(), during.end(), KeySym(0x01000416)), during.end());
        EXPECT_NE(std::find(during.begin(), during.end(), KeySym(0x010020AC)), during.end());
        poster_->restoreKeyboardMapping();
        settle(*poster_);
        // The server may keep a wider table than it started with; the bound keysyms are gone.
        const auto after = keyboardMapping(display);
        EXPECT_EQ(std::find(after.begin(), after.end(), KeySym(0x01000416)), after.end());
        EXPECT_EQ(std::find(after.begin(), after.end(), KeySym(0x010020AC)), after.end());
        XCloseDisplay(display);
    });
}

TEST_F(InputPlatform, SpareKeycodesAreReusedLeastRecentlyUsedFirst) {
    withTimeout(kTimeout, [&] {
        Display* display = XOpenDisplay(address_.c_str());
        ASSERT_TRUE(display);
        // More ideographs than there are places (16 spares, 4 groups, 2 levels): batches of 64 take
        // the first level of every group, then the second, then the places pressed longest ago.
        std::u32string ideographs;
        for (char32_t cp = 0x4E00; cp < 0x4E00 + 160; ++cp) ideographs += cp;
        poster_->typeText(ideographs);
        settle(*poster_);
        const auto mapping = keyboardMapping(display);
        auto bound = [&](char32_t cp) {
            return std::find(mapping.begin(), mapping.end(), KeySym(0x01000000 + cp)) != mapping.end();
        };
        std::u32string kept;
        for (char32_t cp : ideographs) {
            if (bound(cp)) kept += cp;
        }
        EXPECT_EQ(kept, ideographs.substr(32));
        // Layout characters need no spare: typing them changes no binding.
        poster_->typeText(U"Hello!");
        settle(*poster_);
        EXPECT_EQ(keyboardMapping(display), mapping);
        poster_->restoreKeyboardMapping();
        XCloseDisplay(display);
    });
}

// Counts the keyboard mapping changes the server announces.
class MappingWatch {
public:
    explicit MappingWatch(const std::string& address) : display_(XOpenDisplay(address.c_str())) {
        if (!display_) return;
        XkbQueryExtension(display_, nullptr, &xkbEvent_, nullptr, nullptr, nullptr);
        XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    }
    ~MappingWatch() {
        if (display_) XCloseDisplay(display_);
    }
    size_t take() {
        XSync(display_, False);
        // The server announces each change for every keyboard device, the core keyboard's twice
        // over for some requests: the least any device heard is the number of changes.
        std::map<unsigned, size_t> perDevice;
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            const auto& xkb = reinterpret_cast<const XkbAnyEvent&>(e);
            if (e.type == xkbEvent_ && xkb.xkb_type == XkbMapNotify) ++perDevice[xkb.device];
        }
        size_t count = perDevice.empty() ? 0 : SIZE_MAX;
        for (const auto& [device, changes] : perDevice) count = std::min(count, changes);
        return count;
    }
    Display* display() const { return display_; }

private:
    Display* display_;
    int xkbEvent_ = 0;
};

TEST_F(InputPlatform, EachBatchOfCharactersOutsideTheLayoutIsOneKeymapChange) {
    withTimeout(kTimeout, [&] {
        MappingWatch watch(address_);
        ASSERT_TRUE(watch.display());
        watch.take();
        // 128 ideographs: two batches of 64 (one character for each spare in each group).
        std::u32string letters;
        for (char32_t cp = 0x4E00; cp < 0x4E80; ++cp) letters += cp;
        EXPECT_EQ(poster_->textBatchLength(letters), 64u);
        EXPECT_EQ(poster_->textBatchLength(U"Hello " + letters.substr(0, 64) + U" world!" + letters.substr(0, 64)),
                  6u + 64u + 7u + 64u);
        poster_->typeText(letters);
        settle(*poster_);
        EXPECT_EQ(watch.take(), 2u);
        // Both batches' characters are still bound: typing them again changes nothing, and neither
        // does text of the layout.
        poster_->typeText(letters + U"abc XYZ");
        settle(*poster_);
        EXPECT_EQ(watch.take(), 0u);
        poster_->restoreKeyboardMapping();
        settle(*poster_);
        EXPECT_EQ(watch.take(), 1u);
    });
}

TEST_F(InputPlatform, InjectedKeysComeFromAnXTestDevice) {
    withTimeout(kTimeout, [&] {
        auto devices = XTestDevices::query(address_);
        ASSERT_TRUE(devices);
        EXPECT_GE(devices->ids().size(), 2u);  // the core XTEST pointer and keyboard

        Display* display = XOpenDisplay(address_.c_str());
        ASSERT_TRUE(display);
        int opcode = 0, event = 0, error = 0;
        ASSERT_TRUE(XQueryExtension(display, "XInputExtension", &opcode, &event, &error));
        // Raw events go to the root window whatever has the focus: what the local key watcher sees.
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
        XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
        XSync(display, False);

        poster_->key(38, true);
        poster_->key(38, false);

        std::optional<int> source;
        while (!source) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            if (XPending(display) == 0 && poll(&fd, 1, 5000) <= 0) break;
            XEvent xe;
            XNextEvent(display, &xe);
            if (xe.type != GenericEvent || xe.xcookie.extension != opcode) continue;
            if (!XGetEventData(display, &xe.xcookie)) continue;
            if (xe.xcookie.evtype == XI_RawKeyPress) {
                source = static_cast<XIRawEvent*>(xe.xcookie.data)->sourceid;
            }
            XFreeEventData(display, &xe.xcookie);
        }
        ASSERT_TRUE(source) << "no raw key event arrived";
        EXPECT_TRUE(devices->isInjected(*source));
        auto fromConnection = XTestDevices::query(display);
        ASSERT_TRUE(fromConnection);
        EXPECT_EQ(fromConnection->ids(), devices->ids());
        XCloseDisplay(display);
    });
    EXPECT_TRUE(XTestDevices::isXTestDeviceName("Virtual core XTEST keyboard"));
    EXPECT_FALSE(XTestDevices::isXTestDeviceName("AT Translated Set 2 keyboard"));
}

TEST_F(InputPlatform, WithoutAWindowManagerThereIsNoEwmhState) {
    withTimeout(kTimeout, [&] {
        auto windows = WindowList::create(address_);
        ASSERT_TRUE(windows);
        EXPECT_FALSE(windows->hasWindowManager());
        EXPECT_FALSE(windows->activeWindow());
        EXPECT_TRUE(windows->windowsFrontToBack().empty());
    });
}

}  // namespace
