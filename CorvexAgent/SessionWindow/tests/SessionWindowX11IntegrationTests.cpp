// The session window on the test X server: real key and button events from the server's XTest
// devices reach the session as remote input, and switching to another window releases what is held.
#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexAgent/Display/tests/WindowManagerProcess.h"
#include "CorvexAgent/SessionWindow/SessionHUDView.h"
#include "CorvexAgent/SessionWindow/SessionWindowWidget.h"
#include "CorvexAgent/SessionWindow/ViewerInputView.h"
#include "CorvexAgent/SessionWindow/tests/FakeWindowSession.h"
#include "CorvexAgent/SessionWindow/tests/XcbTestApplication.h"
#include "Platform/Qt/QtMainQueue.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Desktop/EventPoster.h"
#include "Platform/Desktop/KeyPositionTable.h"
#include "Platform/X11/KeyboardKeyNames.h"
#include "Platform/X11/WindowSizeHints.h"
#include "Platform/X11/testing/XEventRecorder.h"
#include "Platform/X11/testing/XScreenProbe.h"

#include <QtGui/qguiapplication_platform.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using ::testing::ElementsAre;

class SessionWindowX11Test : public ::testing::Test {
public:
    void SetUp() override {
        const char* display = std::getenv("ORVANE_TEST_DISPLAY");
        ASSERT_TRUE(display && *display) << "ORVANE_TEST_DISPLAY is not set: run these tests through scripts/test, "
                                            "which starts the test X server";
        startXcbTestApplication(display);
        main_ = QtMainQueue::create();
        MainQueue::install(main_);
        poster_ = EventPoster::create(display);
        ASSERT_TRUE(poster_) << "no XTest on " << display;

        session_->edit().phase.kind = ViewerPhase::connected;
        session_->edit().videoReady = true;
        session_->edit().supportsPointerButtons = true;
        openWindow();
    }
    void openWindow() {
        widget_ = std::make_unique<SessionWindowWidget>(session_, main_, DispatchQueue::create("orvane.viewer.render"));
        widget_->resize(800, 450);
        widget_->move(100, 100);
        widget_->show();
        widget_->activateWindow();
        ASSERT_TRUE(waitFor([&] { return widget_->isActiveWindow() && widget_->inputView()->hasFocus(); }))
            << "the window never became active";
        session_->sent.clear();
    }
    static Display* toolkitDisplay() {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        return x11 ? x11->display() : nullptr;
    }
    void TearDown() override {
        widget_.reset();
        MainQueue::install(nullptr);
    }

    // Runs the event loop until `done` or five seconds pass.
    template <class F>
    bool waitFor(F done) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > 5000) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }
    std::vector<std::string> waitForMessages(size_t count) {
        waitFor([&] { return session_->sent.size() >= count; });
        return describeAll(session_->sent);
    }

    // Openbox with a Super+D shortcut (by default its show-desktop; `superD`: another action of
    // openbox's configuration), another window, and then a click that gives the session window the
    // focus, as the user would.
    void startDesktop(WindowManagerProcess& openbox, QWidget& other,
                      const std::string& superD = "<action name=\"ToggleShowDesktop\"/>") {
        const std::string address = std::getenv("ORVANE_TEST_DISPLAY");
        auto probe = XScreenProbe::create(address);
        ASSERT_TRUE(probe);
        const std::string config =
            std::string(std::getenv("ORVANE_TEST_TMP") ? std::getenv("ORVANE_TEST_TMP") : "/tmp") +
            "/session-window-openbox-rc.xml";
        std::ofstream(config) << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\">"
                                 "<keyboard><keybind key=\"W-d\">"
                              << superD << "</keybind></keyboard></openbox_config>\n";
        ASSERT_TRUE(openbox.start(address, *probe, config)) << "openbox did not start";
        other.resize(200, 200);
        other.move(1000, 100);
        other.show();
        ASSERT_TRUE(waitFor([&] { return other.isActiveWindow(); })) << "the manager did not focus a new window";
        click(widget_->mapToGlobal(QPoint(400, 225)));
        ASSERT_TRUE(waitFor([&] { return widget_->isActiveWindow() && widget_->inputView()->hasFocus(); }));
        waitForMessages(2);  // the click's press and release
        session_->sent.clear();
    }
    // A left click at a point of the screen.
    void click(QPoint at) {
        poster_->motion(at.x(), at.y());
        poster_->button(1, true);
        poster_->button(1, false);
    }
    // What another client gets when it tries to take the keyboard (GrabSuccess when no one holds it).
    static int grabKeyboardElsewhere() {
        Display* elsewhere = XOpenDisplay(std::getenv("ORVANE_TEST_DISPLAY"));
        if (!elsewhere) return -1;
        const int status =
            XGrabKeyboard(elsewhere, DefaultRootWindow(elsewhere), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (status == GrabSuccess) XUngrabKeyboard(elsewhere, CurrentTime);
        XCloseDisplay(elsewhere);
        return status;
    }
    // Super+D, the desktop's show-desktop shortcut, goes to the remote whole and the window stays shown.
    void expectSuperDReachesTheRemote() {
        const auto super = poster_->keycode("LWIN");
        const auto d = poster_->keycode("AC03");
        ASSERT_TRUE(super && d);
        session_->sent.clear();
        combination(*super, *d);
        EXPECT_THAT(waitForMessages(4),
                    ElementsAre("key 55 down m=1", "key 2 down m=1", "key 2 up m=1", "key 55 up m=0"));
        QApplication::processEvents();
        EXPECT_TRUE(viewable(widget_->winId())) << "the desktop was shown instead";
    }
    // A key pressed and released while a modifier is held, as the user types a shortcut.
    void combination(uint8_t modifier, uint8_t key) {
        poster_->key(modifier, true);
        poster_->key(key, true);
        poster_->key(key, false);
        poster_->key(modifier, false);
    }
    static bool viewable(WId window) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(toolkitDisplay(), window, &attributes) && attributes.map_state == IsViewable;
    }

    std::shared_ptr<QtMainQueue> main_;
    std::shared_ptr<EventPoster> poster_;
    std::shared_ptr<FakeWindowSession> session_ = std::make_shared<FakeWindowSession>();
    std::unique_ptr<SessionWindowWidget> widget_;
};

TEST_F(SessionWindowX11Test, KeysArriveAtTheirMacPositionsWithModifiers) {
    // Left Control and C, wherever this server's keymap puts them.
    const auto control = poster_->keycode("LCTL");
    const auto c = poster_->keycode("AB03");
    ASSERT_TRUE(control && c);
    combination(*control, *c);
    EXPECT_THAT(waitForMessages(4), ElementsAre("key 59 down m=4", "key 8 down m=4", "key 8 up m=4", "key 59 up m=0"));
}

TEST_F(SessionWindowX11Test, SwitchingToAnotherWindowReleasesHeldKeys) {
    const auto shift = poster_->keycode("LFSH");
    ASSERT_TRUE(shift);
    poster_->key(*shift, true);
    EXPECT_THAT(waitForMessages(1), ElementsAre("key 56 down m=8"));
    QWidget other;
    other.resize(200, 200);
    other.move(1000, 100);
    other.show();
    other.activateWindow();
    EXPECT_THAT(waitForMessages(1), ElementsAre("key 56 up m=0"));
    poster_->key(*shift, false);
    QApplication::processEvents();
}

TEST_F(SessionWindowX11Test, ClickAndAReleaseOutsideTheWindow) {
    const QPoint centre = widget_->mapToGlobal(QPoint(400, 225));
    poster_->motion(centre.x(), centre.y());
    poster_->button(1, true);
    poster_->button(1, false);
    auto clicked = waitForMessages(3);
    ASSERT_GE(clicked.size(), 2u);
    EXPECT_EQ(clicked[clicked.size() - 2], "leftDown 0.5,0.5 n=1");
    EXPECT_EQ(clicked.back(), "leftUp 0.5,0.5 n=1");

    // Pressed inside, released far outside: the remote still gets its release, clamped to the edge.
    poster_->motion(centre.x(), centre.y());
    poster_->button(1, true);
    ASSERT_TRUE(waitFor([&] { return widget_->inputView()->capture()->isTrackingPress(); }));
    poster_->motion(centre.x() + 1000, centre.y());
    poster_->button(1, false);
    ASSERT_TRUE(waitFor([&] { return !widget_->inputView()->capture()->isTrackingPress(); }));
    const auto dragged = describeAll(session_->sent);
    ASSERT_FALSE(dragged.empty());
    // (Quick enough after the first click to count as its second.)
    EXPECT_THAT(dragged.back(), ::testing::StartsWith("leftUp 1,0.5 n="));
}

// A typing tool (xdotool, a password manager's auto-type) types a character the layout lacks by
// binding it to a spare keycode for one press and taking it away again, while this window is busy
// (here: not handling events at all until the tool is done). Each press still types the character
// the key had when it was pressed, not what the keymap says when the window gets to it.
TEST_F(SessionWindowX11Test, CharactersBoundForOnePressTypeThoughTheWindowWasBusy) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11 && x11->display());
    Display* display = x11->display();
    // A keycode without symbols, as such tools choose.
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    ASSERT_TRUE(map);
    int spare = 0;
    for (int code = maxCode; code >= minCode && !spare; --code) {
        const KeySym* syms = map + size_t(code - minCode) * size_t(perCode);
        if (std::all_of(syms, syms + perCode, [](KeySym s) { return s == NoSymbol; })) spare = code;
    }
    XFree(map);
    ASSERT_NE(spare, 0) << "the test server's keymap has no empty keycode";
    const std::u32string typed = U"\u4F60\u597D\u4E16\u754C";  // 你好世界
    for (char32_t character : typed) {
        KeySym bound[2] = {KeySym(0x01000000 + character), KeySym(0x01000000 + character)};
        XChangeKeyboardMapping(display, spare, 2, bound, 1);
        XSync(display, False);
        poster_->key(uint8_t(spare), true);
        poster_->key(uint8_t(spare), false);
        (void)poster_->pointerPosition();  // both reached the server
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(display, spare, 2, none, 1);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_THAT(waitForMessages(4), ElementsAre("text \u4F60", "text \u597D", "text \u4E16", "text \u754C"));
}

// In the standard mode the window manager is told the remote's shape (the aspect range of the size
// hints), next to the toolkit's own minimum size, also after the toolkit rewrote the hints for a
// resize; in high performance the window resizes freely again.
TEST_F(SessionWindowX11Test, TheWindowManagerKeepsTheRemoteShape) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11 && x11->display());
    auto hints = [&] { return WindowSizeHints::read(x11->display(), widget_->winId()); };
    auto aspectIs = [&](std::optional<double> wanted) {
        return waitFor([&] {
            const auto h = hints();
            if (!h) return false;
            if (!wanted) return !h->minAspect && !h->maxAspect;
            return h->minAspect && h->maxAspect && std::abs(*h->minAspect - *wanted) < 1e-3 &&
                   std::abs(*h->maxAspect - *wanted) < 1e-3;
        });
    };
    session_->publish([](auto& p) {
        p.mode = ViewerSessionMode::standard;
        p.remoteAspect = 1.6;
    });
    EXPECT_TRUE(aspectIs(1.6));
    widget_->resize(900, 500);
    QApplication::processEvents();
    EXPECT_TRUE(aspectIs(1.6)) << "lost when the toolkit rewrote the hints";
    const auto kept = hints();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->minWidth, 480);
    EXPECT_EQ(kept->minHeight, 300);

    session_->publish([](auto& p) { p.mode = ViewerSessionMode::highPerformance; });
    EXPECT_TRUE(aspectIs(std::nullopt));
    EXPECT_EQ(hints()->minWidth, 480);
}

TEST_F(SessionWindowX11Test, ALockAlreadyOnWhenTheWindowOpensIsReportedRight) {
    Display* display = toolkitDisplay();
    ASSERT_TRUE(display);
    widget_.reset();
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, LockMask);
    XSync(display, False);
    openWindow();
    const auto caps = poster_->keycode("CAPS");
    ASSERT_TRUE(caps);
    poster_->key(*caps, true);
    poster_->key(*caps, false);
    EXPECT_THAT(waitForMessages(1), ElementsAre("key 57 up m=0"));  // it unlocks
    XkbLockModifiers(display, XkbUseCoreKbd, LockMask, 0);
    XSync(display, False);
}

// With "send Super shortcuts" on, the window holds the keyboard while it is active: the window
// manager's own Super+D (show the desktop) goes to the remote instead and leaves the window shown.
// A click on another window takes the focus, and the keyboard with it.
TEST_F(SessionWindowX11Test, TheDesktopsSuperShortcutsReachTheRemoteWhileTheWindowIsActive) {
    WindowManagerProcess openbox;
    QWidget other;
    startDesktop(openbox, other);
    if (HasFatalFailure()) return;
    expectSuperDReachesTheRemote();

    // The pointer still leaves: a click on the other window gives it the focus and frees the keyboard.
    click(other.mapToGlobal(QPoint(100, 100)));
    ASSERT_TRUE(waitFor([&] { return other.isActiveWindow(); })) << "the focus did not move";
    EXPECT_EQ(grabKeyboardElsewhere(), GrabSuccess) << "the window still holds the keyboard";
}

// The toolbar's menu takes the keyboard while it is open; closed (with Esc, or by a choice), the
// window holds the keyboard again: Super+D reaches the remote and the desktop stays as it is, and no
// other client can take the keyboard.
TEST_F(SessionWindowX11Test, TheWindowHoldsTheKeyboardAgainAfterTheToolbarsMenu) {
    WindowManagerProcess openbox;
    QWidget other;
    startDesktop(openbox, other);
    if (HasFatalFailure()) return;
    const auto escape = poster_->keycode("ESC");
    ASSERT_TRUE(escape);
    widget_->controller().hudModel().setPinned(true);  // the toolbar stays out until the choice below
    QMenu* menu = widget_->hudView()->shortcutsMenu();
    auto* button = menu->parentWidget();
    ASSERT_TRUE(button);
    struct Closing {
        const char* how;
        std::function<void()> close;
    };
    const Closing closings[] = {
        {"Esc",
         [&] {
             poster_->key(*escape, true);
             poster_->key(*escape, false);
         }},
        {"a choice", [&] {
             const QAction* pin = menu->findChild<QAction*>("pinToolbar");
             ASSERT_TRUE(pin);
             click(menu->mapToGlobal(menu->actionGeometry(const_cast<QAction*>(pin)).center()));
         }},
    };
    for (const Closing& closing : closings) {
        SCOPED_TRACE(closing.how);
        ASSERT_TRUE(waitFor([&] { return button->isVisible(); }));
        // The open menu runs an event loop of its own until it closes: it is closed from there.
        bool opened = false;
        QTimer closer;
        closer.setInterval(20);
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (!menu->isVisible()) return;
            opened = true;
            closer.stop();
            closing.close();
        });
        closer.start();
        QTimer::singleShot(10000, menu, &QMenu::close);  // a menu the test could not close fails it, no hang
        click(button->mapToGlobal(button->rect().center()));
        ASSERT_TRUE(waitFor([&] { return opened && !menu->isVisible() && widget_->inputView()->hasFocus(); }))
            << (opened ? "the menu did not close" : "the menu did not open");
        QApplication::processEvents();
        EXPECT_EQ(grabKeyboardElsewhere(), AlreadyGrabbed) << "another client could take the keyboard";
        expectSuperDReachesTheRemote();
    }
}

// With "send Super shortcuts" off, the desktop's Super+D acts here and none of its keys reach the
// remote, Super included: a lone Super opens the overview of many desktops. The desktop's action here
// (keep the window above the others) leaves the window shown and active, so the Super release does
// come to the window, and holds the desktop's grab until D is let go, so D's release does not.
// Super with a key nothing here takes still goes to the remote.
TEST_F(SessionWindowX11Test, TheDesktopsSuperShortcutsActHereAndSendNothingWhileNotForwarded) {
    widget_->inputView()->capture()->setForwardsKeyEquivalents(false);
    WindowManagerProcess openbox;
    QWidget other;
    startDesktop(openbox, other, "<action name=\"ToggleAlwaysOnTop\"/>");
    if (HasFatalFailure()) return;
    auto keptAbove = [&] {
        Display* display = toolkitDisplay();
        const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
        const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(display, widget_->winId(), state, 0, 64, False, XA_ATOM, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            found = std::find(atoms, atoms + count, above) != atoms + count;
            XFree(data);
        }
        return found;
    };
    ASSERT_FALSE(keptAbove());
    const auto super = poster_->keycode("LWIN");
    const auto a = poster_->keycode("AC01");
    const auto d = poster_->keycode("AC03");
    ASSERT_TRUE(super && a && d);
    combination(*super, *a);
    EXPECT_THAT(waitForMessages(4), ElementsAre("key 55 down m=1", "key 0 down m=1", "key 0 up m=1", "key 55 up m=0"));
    session_->sent.clear();

    combination(*super, *d);
    EXPECT_TRUE(waitFor(keptAbove)) << "the desktop's shortcut did not act";
    QElapsedTimer settle;  // whatever the window still had to send
    settle.start();
    while (settle.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(viewable(widget_->winId()) && widget_->isActiveWindow());
    EXPECT_THAT(describeAll(session_->sent), ::testing::IsEmpty());
    EXPECT_THAT(widget_->inputView()->capture()->heldKeyCodes(), ::testing::IsEmpty());
}

// Keys typed in the window reach a host's injector on the dummy Xorg, where a client with the focus
// reads them, with the same layout on both servers: every character of the layout's third level
// (AltGr) arrives as its keysym, typed one by one and with AltGr held across all of them, and a
// dead key of that level (German's first) composes there as it does when typed on the host itself.
class AltGrThroughTheHost : public SessionWindowX11Test {
public:
    void SetUp() override {
        host_ = environment("ORVANE_TEST_DUMMY_DISPLAY");
        if (host_.empty()) GTEST_SKIP() << "ORVANE_TEST_DUMMY_DISPLAY is not set: run these tests through scripts/test";
        viewer_ = environment("ORVANE_TEST_DISPLAY");
        // Both keymaps come back whole at the end, whatever the layouts set here: the keymap itself,
        // and the rule names a later setxkbmap builds on (those of the last layout otherwise).
        for (const auto& [display, file] : {std::pair{viewer_, &viewerKeymap_}, std::pair{host_, &hostKeymap_}}) {
            *file = std::string(std::getenv("ORVANE_TEST_TMP") ? std::getenv("ORVANE_TEST_TMP") : "/tmp") + "/keymap" +
                    display.substr(1) + ".xkb";
            ASSERT_EQ(std::system(("xkbcomp -xkb " + display + " " + *file + " 2>/dev/null && setxkbmap -display " +
                                   display + " -query >" + *file + ".names")
                                      .c_str()),
                      0)
                << "xkbcomp and setxkbmap (x11-xkb-utils) are needed";
        }
        SessionWindowX11Test::SetUp();
        if (HasFatalFailure()) return;
        recorder_ = XEventRecorder::create(host_, 200, 100, 400, 300);
        ASSERT_TRUE(recorder_);
        hostPoster_ = EventPoster::create(host_);
        ASSERT_TRUE(hostPoster_);
        InputInjector::Environment env;
        env.poster = hostPoster_;
        env.capturedDisplayBounds = [] { return std::optional<ScreenRect>(ScreenRect{0, 0, 1024, 768}); };
        env.makeQueue = [this](std::string label) { return loop_.makeQueue(std::move(label)); };
        env.mainQueue = loop_.makeQueue("main");
        injector_ = InputInjector::create(loop_.makeQueue("corvex.server"), env);
        injector_->setCommandIsSuper(true);  // our viewer
        session_->onSend = [this](const ControlMessage& message) {
            if (auto key = message.get<KeyEvent>()) injector_->postKey(*key);
            if (auto text = message.get<TextInput>()) injector_->handle(*text);
            loop_.runReady();
        };
    }
    void TearDown() override {
        if (injector_) injector_->releaseHeldKeys();
        session_->onSend = nullptr;
        SessionWindowX11Test::TearDown();
        injector_.reset();
        recorder_.reset();
        for (const auto& [file, display] : {std::pair{viewerKeymap_, viewer_}, std::pair{hostKeymap_, host_}}) {
            if (file.empty()) continue;
            const std::string names = "$(awk '/^(rules|model|layout|variant):/ {sub(\":\", \"\", $1); "
                                      "printf \" -%s %s\", $1, $2} /^options:/ {printf \" -option %s\", $2}' " +
                                      file + ".names)";
            EXPECT_EQ(std::system(("setxkbmap -display " + display + " -option ''" + names + " && xkbcomp " + file + " " +
                                   display + " 2>/dev/null")
                                      .c_str()),
                      0)
                << "the keymap of " << display << " was not restored";
        }
    }
    static std::string environment(const char* name) {
        const char* value = std::getenv(name);
        return value ? value : "";
    }
    bool setLayout(const std::string& layout) {
        for (const auto& display : {viewer_, host_}) {
            if (std::system(("setxkbmap -display " + display + " -layout " + layout).c_str()) != 0) return false;
        }
        // The window's toolkit reads the new keymap from its event queue.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 20);
        return true;
    }
    // Presses on the viewer's server by key name.
    void stroke(uint8_t keycode) {
        poster_->key(keycode, true);
        poster_->key(keycode, false);
    }
    // What the host's client received since the last look: the keysyms and the text of its key
    // presses, modifier keys left out.
    std::pair<std::vector<std::string>, std::u32string> received(size_t keyMessages) {
        typedSince_ = loop_.now();
        waitFor([&] {
            size_t keys = 0;
            for (const auto& m : session_->sent) keys += m.get<KeyEvent>() || m.get<TextInput>() ? 1 : 0;
            return keys >= keyMessages;
        });
        // Whatever the window still has to hand on (a composed character after the last key), and a
        // text the host types once its spare keys are free (its queue's clock follows the real one,
        // short of the keymap's restore).
        QElapsedTimer drain;
        drain.start();
        while (drain.elapsed() < 200) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            loop_.advance(std::min(0.01, 0.5 - (loop_.now() - typedSince_)));
        }
        lastSent_ = describeAll(session_->sent);
        std::vector<std::string> keysyms;
        std::u32string text;
        for (const auto& e : recorder_->collect(300, 20000)) {
            if (e.type != XEventRecorder::Event::Type::keyPress || IsModifierKey(e.typedKeysym)) continue;
            keysyms.push_back(XEventRecorder::keysymName(e.typedKeysym));
            text += e.text;
        }
        return {keysyms, text};
    }

    // What the host's client received since the last look, keys only: "+NAME" for a press and
    // "-NAME" for a release, by the host's key names.
    std::vector<std::string> hostKeys(size_t keyMessages, KeyboardKeyNames& hostNames) {
        typedSince_ = loop_.now();
        waitFor([&] {
            size_t keys = 0;
            for (const auto& m : session_->sent) keys += m.get<KeyEvent>() ? 1 : 0;
            return keys >= keyMessages;
        });
        QElapsedTimer drain;
        drain.start();
        while (drain.elapsed() < 200) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            loop_.advance(0.01);
        }
        lastSent_ = describeAll(session_->sent);
        std::vector<std::string> keys;
        for (const auto& e : recorder_->collect(300, 5000)) {
            const bool press = e.type == XEventRecorder::Event::Type::keyPress;
            if (!press && e.type != XEventRecorder::Event::Type::keyRelease) continue;
            const auto names = hostNames.names(uint8_t(e.keycode));
            keys.push_back((press ? "+" : "-") + (names.empty() ? std::to_string(e.keycode) : names.front()));
        }
        return keys;
    }

    std::string viewer_, host_, viewerKeymap_, hostKeymap_;
    std::vector<std::string> lastSent_;
    ManualLoop loop_;
    double typedSince_ = 0;
    std::unique_ptr<XEventRecorder> recorder_;
    std::shared_ptr<EventPoster> hostPoster_;
    std::shared_ptr<InputInjector> injector_;
};

// A key typed with a modifier held reaches the host's client in the order typed, releases included
// (the key let go before the modifier, or after it), with Shift, Control, Alt and Super, with the
// window holding the keyboard (Super shortcuts sent to the remote) and without. A forwarded Super
// shortcut is sent whole when its key goes down, so only its key-first order is the typed one.
class KeysThroughTheHost : public AltGrThroughTheHost {};

TEST_F(KeysThroughTheHost, KeysAndTheirReleasesArriveInTheOrderTyped) {
    ASSERT_TRUE(setLayout("de")) << "setxkbmap (x11-xkb-utils) is needed";
    auto hostNames = KeyboardKeyNames::open(host_);
    ASSERT_TRUE(hostNames);
    const auto letter = poster_->keycode("AC01");
    ASSERT_TRUE(letter);
    for (const bool forwarded : {true, false}) {
        widget_->inputView()->capture()->setForwardsKeyEquivalents(forwarded);
        QApplication::processEvents();
        for (const char* modifier : {"LFSH", "LCTL", "LALT", "LWIN"}) {
            const auto code = poster_->keycode(modifier);
            ASSERT_TRUE(code) << modifier;
            for (const bool keyFirst : {true, false}) {
                if (forwarded && std::string(modifier) == "LWIN" && !keyFirst) continue;
                SCOPED_TRACE(std::string(forwarded ? "held keyboard, " : "free keyboard, ") + modifier +
                             (keyFirst ? ", key let go first" : ", modifier let go first"));
                session_->sent.clear();
                poster_->key(*code, true);
                poster_->key(*letter, true);
                poster_->key(keyFirst ? *letter : *code, false);
                poster_->key(keyFirst ? *code : *letter, false);
                const std::string m = modifier;
                const std::vector<std::string> typed =
                    keyFirst ? std::vector<std::string>{"+" + m, "+AC01", "-AC01", "-" + m}
                             : std::vector<std::string>{"+" + m, "+AC01", "-" + m, "-AC01"};
                EXPECT_EQ(hostKeys(4, *hostNames), typed) << ::testing::PrintToString(lastSent_);
            }
        }
    }
}

TEST_F(AltGrThroughTheHost, EveryThirdLevelCharacterArrivesAsTyped) {
    auto viewerNames = KeyboardKeyNames::open(viewer_);
    auto hostNames = KeyboardKeyNames::open(host_);
    ASSERT_TRUE(viewerNames && hostNames);
    ASSERT_TRUE(recorder_->composeWithInputMethod());
    std::vector<std::string> composedIn;  // the layouts a third-level dead key was checked with
    for (const char* layout : {"de", "fr", "pl"}) {
        SCOPED_TRACE(layout);
        ASSERT_TRUE(setLayout(layout)) << "setxkbmap (x11-xkb-utils) is needed";
        std::unique_ptr<Display, int (*)(Display*)> hostKeymap(XOpenDisplay(host_.c_str()), XCloseDisplay);
        ASSERT_TRUE(hostKeymap);
        Display* host = hostKeymap.get();
        const auto altGr = poster_->keycode("RALT");
        const auto hostAltGr = hostPoster_->keycode("RALT");
        ASSERT_TRUE(altGr && hostAltGr);
        // The layout's third level, read on the host: the characters, and the dead keys apart.
        std::vector<uint8_t> keys;
        std::vector<std::string> expected;
        std::vector<std::string> deadKeys;
        for (uint16_t position : KeyPositionTable::positions()) {
            const std::string name(*KeyPositionTable::keyName(position));
            if (KeyPositionTable::modifierClass(name) || name == "CAPS") continue;
            const auto hostCode = hostNames->keycode(name);
            const auto code = viewerNames->keycode(name);
            if (!hostCode || !code) continue;
            const KeySym first = XkbKeycodeToKeysym(host, *hostCode, 0, 0);
            const KeySym third = XkbKeycodeToKeysym(host, *hostCode, 0, 2);
            if (third == NoSymbol || third == first || IsModifierKey(third)) continue;
            if (third >= 0xfe50 && third <= 0xfe93) {  // the dead keys
                deadKeys.push_back(name);
                continue;
            }
            keys.push_back(*code);
            expected.push_back(XEventRecorder::keysymName(third));
        }
        ASSERT_GT(expected.size(), 10u);

        for (uint8_t code : keys) {
            poster_->key(*altGr, true);
            stroke(code);
            poster_->key(*altGr, false);
        }
        EXPECT_EQ(received(4 * keys.size()).first, expected) << "typed one by one";
        poster_->key(*altGr, true);
        for (uint8_t code : keys) stroke(code);
        poster_->key(*altGr, false);
        EXPECT_EQ(received(2 * keys.size() + 2).first, expected) << "with AltGr held across them";

        // A letter, a dead key of the third level, then e, typed quickly: as the host composes them
        // when typed there, in the order typed.
        for (const auto& dead : deadKeys) {
            if (!composedIn.empty() && composedIn.back() == layout) break;
            SCOPED_TRACE(dead);
            const auto letter = hostNames->keycode("AD02");
            const auto e = hostNames->keycode("AD03");
            const auto hostDead = hostNames->keycode(dead);
            ASSERT_TRUE(letter && e && hostDead);
            hostPoster_->key(*letter, true);
            hostPoster_->key(*letter, false);
            hostPoster_->key(*hostAltGr, true);
            hostPoster_->key(*hostDead, true);
            hostPoster_->key(*hostDead, false);
            hostPoster_->key(*hostAltGr, false);
            hostPoster_->key(*e, true);
            hostPoster_->key(*e, false);
            std::u32string local;
            for (const auto& event : recorder_->collect(300)) local += event.text;
            if (local.size() != 2 || local[1] == U'e') continue;  // no composition with e for this one
            stroke(*viewerNames->keycode("AD02"));
            poster_->key(*altGr, true);
            stroke(*viewerNames->keycode(dead));
            poster_->key(*altGr, false);
            stroke(*viewerNames->keycode("AD03"));
            EXPECT_EQ(received(5).second, local) << ::testing::PrintToString(lastSent_);
            composedIn.push_back(layout);
        }
    }
    EXPECT_GE(composedIn.size(), 2u) << "dead keys checked in " << ::testing::PrintToString(composedIn);
}

}  // namespace
