// The session window built for a scripted session on Qt's offscreen platform: no display needed.
#include "CorvexAgent/SessionWindow/SessionHUDView.h"
#include "CorvexAgent/SessionWindow/SessionOverlayView.h"
#include "CorvexAgent/SessionWindow/SessionWindowWidget.h"
#include "CorvexAgent/SessionWindow/VideoHostView.h"
#include "CorvexAgent/SessionWindow/ViewerInputView.h"
#include "CorvexAgent/SessionWindow/tests/FakeWindowSession.h"
#include "CorvexAgent/Localization/L10n.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Fake/FlatPicture.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Fake/ResidentMemory.h"
#include "CorvexAgent/UI/OVElidedLabel.h"
#include "Platform/Core/Utf8.h"
#include "Platform/Qt/testing/ControlsInside.h"
#include "Platform/Qt/testing/PlainLabels.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStyleHints>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>

namespace {

using ::testing::ElementsAre;

class SessionWindowWidgetTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tests";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
    }
    void SetUp() override {
        main_ = loop_.makeQueue("main");
        render_ = loop_.makeQueue("orvane.viewer.render");
        widget_ = std::make_unique<SessionWindowWidget>(session_, main_, render_);
        widget_->resize(800, 500);
        widget_->show();
        loop_.runReady();
    }
    void TearDown() override { widget_.reset(); }

    void connectWithVideo() {
        session_->publish([](auto& p) {
            p.phase.kind = ViewerPhase::connected;
            p.videoReady = true;
        });
    }
    void key(QEvent::Type type, int qtKey, Qt::KeyboardModifiers mods, quint32 scanCode) {
        QKeyEvent event(type, qtKey, mods, scanCode, 0, 0);
        QApplication::sendEvent(widget_->inputView(), &event);
    }
    void activate() {
        widget_->activateWindow();
        QApplication::setActiveWindow(widget_.get());
        widget_->inputView()->setFocus();
    }
    // A toggle of the toolbar's shortcuts menu, as the user ticks it.
    void setMenuToggle(const char* name, bool on) {
        widget_->hudView()->rebuildMenus();
        auto* toggle = widget_->hudView()->shortcutsMenu()->findChild<QAction*>(name);
        ASSERT_TRUE(toggle) << name;
        if (toggle->isChecked() != on) toggle->trigger();
    }

    ManualLoop loop_;
    DispatchQueuePtr main_, render_;
    std::shared_ptr<FakeWindowSession> session_ = std::make_shared<FakeWindowSession>();
    std::unique_ptr<SessionWindowWidget> widget_;
};

TEST_F(SessionWindowWidgetTest, ShowsTheNewestPictureOnceConnected) {
    EXPECT_TRUE(widget_->overlayView()->isVisible());
    EXPECT_EQ(widget_->windowTitle(), "Studio");
    connectWithVideo();
    EXPECT_FALSE(widget_->overlayView()->isVisible());

    // Two pictures before the render queue runs: only the newer (red) one is converted and drawn.
    auto renderer = widget_->videoView()->renderer();
    renderer->show(std::make_shared<FlatPicture>(160, 90, "4:4:4", 0, 128, 128));
    renderer->show(std::make_shared<FlatPicture>(160, 90, "4:4:4", 54, 99, 255));
    loop_.runReady();
    const QImage shot = widget_->grab().toImage();
    const QColor centre = shot.pixelColor(shot.width() / 2, shot.height() / 2);
    EXPECT_GT(centre.red(), 240);
    EXPECT_LT(centre.green(), 16);
    // 16:9 in 800 × 500: black bars above and below.
    EXPECT_EQ(shot.pixelColor(400, 5), QColor(Qt::black));
    EXPECT_EQ(widget_->videoView()->pictureRect(), QRect(0, 25, 800, 450));

    renderer->clear();
    loop_.runReady();
    EXPECT_TRUE(renderer->image().isNull());
}

// The host's stream is refused while a picture is shown (the session blanks the view and publishes the
// reason): no pixel of that picture stays, and the picture area says why, with nothing spinning as if
// a picture were on its way.
TEST_F(SessionWindowWidgetTest, ARefusedPictureLeavesNothingOfTheLastOneAndSaysWhy) {
    connectWithVideo();
    auto renderer = widget_->videoView()->renderer();
    renderer->show(std::make_shared<FlatPicture>(160, 90, "4:4:4", 54, 99, 255));  // red
    loop_.runReady();
    // Red samples in the picture's lowest quarter (the toolbar's red Disconnect is at the top, the
    // overlay's red mark in the middle).
    auto redAtTheBottom = [&] {
        const QImage shot = widget_->grab().toImage();
        int red = 0;
        for (int y = shot.height() * 3 / 4; y < shot.height(); y += 4) {
            for (int x = 0; x < shot.width(); x += 4) {
                const QColor c = shot.pixelColor(x, y);
                red += c.red() > 150 && c.green() < 80 && c.blue() < 80;
            }
        }
        return red;
    };
    ASSERT_GT(redAtTheBottom(), 1500);

    const std::string reason = "The other computer sent a picture too large to show (larger than 8192 × 8192).";
    renderer->clear();
    session_->publish([&](auto& p) {
        p.videoReady = false;
        p.pictureRefusal = PictureRefusal::tooLarge;
        p.statusMessage = [reason] { return reason; };
    });
    loop_.runReady();
    QApplication::processEvents();
    EXPECT_EQ(redAtTheBottom(), 0);
    EXPECT_TRUE(renderer->image().isNull());
    QLabel* status = nullptr;
    for (auto* label : widget_->overlayView()->findChildren<QLabel*>()) {
        if (label->text().toStdString() == reason) status = label;
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isVisible());
    EXPECT_FALSE(widget_->overlayView()->state().showsSpinner);
}

TEST_F(SessionWindowWidgetTest, KeysAndClicksReachTheSessionAsRemoteInput) {
    connectWithVideo();
    session_->sent.clear();
    // Left Control then C (X keycodes 37 and 54): X reports Control's own press without Control held.
    key(QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier, 37);
    key(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier, 54);
    key(QEvent::KeyRelease, Qt::Key_C, Qt::ControlModifier, 54);
    key(QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier, 37);
    EXPECT_THAT(describeAll(session_->sent),
                ElementsAre("key 59 down m=4", "key 8 down m=4", "key 8 up m=4", "key 59 up m=0"));

    // A click where the curtain notice sits reaches the input view under it.
    session_->publish([](auto& p) { p.curtainEnabled = true; });
    auto* notice = widget_->curtainNotice();
    ASSERT_TRUE(notice->isVisible());
    const QPoint at = notice->geometry().center();
    EXPECT_EQ(widget_->childAt(at), widget_->inputView());
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(400, 250), widget_->inputView()->mapToGlobal(QPointF(400, 250)),
                      Qt::RightButton, Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(widget_->inputView(), &press);
    EXPECT_THAT(describeAll(session_->sent), ElementsAre("rightClick 0.5,0.5"));

    // Switching away releases what is held.
    key(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, 50);
    widget_->controller().didResignKey();
    EXPECT_THAT(describeAll(session_->sent), ElementsAre("key 56 down m=8", "key 56 up m=0"));
}

TEST_F(SessionWindowWidgetTest, RightClicksCarryTheirModifiers) {
    connectWithVideo();
    session_->sent.clear();
    struct Case {
        Qt::KeyboardModifiers held;
        const char* expected;
    };
    const Case cases[] = {
        {Qt::NoModifier, "rightClick 0.5,0.5"},
        {Qt::ControlModifier, "rightClick 0.5,0.5 m=4"},
        {Qt::AltModifier, "rightClick 0.5,0.5 m=2"},
        {Qt::MetaModifier, "rightClick 0.5,0.5 m=1"},  // Super: ⌘ on the remote
        {Qt::ShiftModifier, "rightClick 0.5,0.5 m=8"},
        {Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, "rightClick 0.5,0.5 m=14"},
    };
    auto* view = widget_->inputView();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        QTest::mouseClick(view, Qt::RightButton, c.held, QPoint(400, 250));
        // The second press of a quick pair comes as a double click.
        QMouseEvent second(QEvent::MouseButtonDblClick, QPointF(400, 250), view->mapToGlobal(QPointF(400, 250)),
                           Qt::RightButton, Qt::RightButton, c.held);
        QApplication::sendEvent(view, &second);
        EXPECT_THAT(describeAll(session_->sent), ElementsAre(c.expected, c.expected));
    }
}

// ⌃⌘F (Control+Super+F) switches full screen here, with Super shortcuts sent to the remote or not; the
// remote gets none of its keys, modifiers included, whichever key is let go first.
TEST_F(SessionWindowWidgetTest, FullScreenShortcutNeverSendsItsKeys) {
    connectWithVideo();
    widget_->activateWindow();
    QApplication::setActiveWindow(widget_.get());
    auto* view = widget_->inputView();
    view->setFocus();
    const Qt::KeyboardModifiers both = Qt::ControlModifier | Qt::MetaModifier;
    for (const bool forwarded : {true, false}) {
        setMenuToggle("forwardShortcuts", forwarded);
        for (const bool modifiersFirst : {false, true}) {
            SCOPED_TRACE(std::string(forwarded ? "forwarded, " : "not forwarded, ") +
                         (modifiersFirst ? "modifiers released first" : "F released first"));
            const bool wasFullScreen = widget_->isFullScreen();
            QTest::keyPress(view, Qt::Key_F, both);  // Control, Super, then F, as the keyboard sends them
            EXPECT_NE(widget_->isFullScreen(), wasFullScreen);
            if (modifiersFirst) {
                key(QEvent::KeyRelease, Qt::Key_Control, both, 37);
                key(QEvent::KeyRelease, Qt::Key_Super_L, Qt::MetaModifier, 133);
                key(QEvent::KeyRelease, Qt::Key_F, Qt::NoModifier, 41);
            } else {
                key(QEvent::KeyRelease, Qt::Key_F, both, 41);
                key(QEvent::KeyRelease, Qt::Key_Super_L, both, 133);
                key(QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier, 37);
            }
            EXPECT_THAT(describeAll(session_->sent), ::testing::IsEmpty());
            EXPECT_TRUE(view->capture()->heldKeyCodes().empty());

            // The next plain F goes to the remote, press and release.
            QTest::keyClick(view, Qt::Key_F);
            EXPECT_THAT(describeAll(session_->sent), ElementsAre("key 3 down m=0", "key 3 up m=0"));
        }
    }
}

TEST_F(SessionWindowWidgetTest, ToolbarMenusSendAndOverlayButtonCancels) {
    session_->publish([](auto& p) {
        p.displays = {DisplayInfo{1, "Built-in", 1440, 900, true, {}, {}, {}},
                      DisplayInfo{2, "LG", 2560, 1440, false, {}, {}, {}}};
    });
    auto* hud = widget_->hudView();
    hud->rebuildMenus();
    const auto actions = hud->displayMenu()->actions();
    ASSERT_EQ(actions.size(), 2);
    actions[0]->trigger();  // the current display: nothing
    actions[1]->trigger();
    EXPECT_THAT(session_->calls, ::testing::Contains("selectDisplay(2)"));

    // Lock screen: the keys to another make's host, the shortcut text to ours.
    const QString lockScreen = QString::fromStdString(L10n::t("⌃⌘Q 锁定屏幕"));
    auto chooseLock = [&] {
        hud->rebuildMenus();
        for (QAction* a : hud->shortcutsMenu()->actions()) {
            if (a->text() == lockScreen) a->trigger();
        }
    };
    chooseLock();
    EXPECT_THAT(describeAll(session_->sent), ElementsAre("key 12 down m=5", "key 12 up m=5"));
    session_->sent.clear();
    session_->publish([](auto& p) { p.hostDoesDesktopShortcuts = true; });
    chooseLock();
    ASSERT_EQ(session_->sent.size(), 1u);
    EXPECT_EQ(session_->sent[0].get<TextInput>() ? *session_->sent[0].get<TextInput>() : TextInput{},
              (TextInput{"q", KeyModifiers::command | KeyModifiers::control}));

    session_->calls.clear();
    widget_->overlayView()->button()->click();
    EXPECT_THAT(session_->calls, ElementsAre("disconnect(user)"));
}

// A host gives itself, its front application, its displays and a file names of the longest kind (255
// bytes). At the size the window opens at on this screen and at the size the tests give it, the names
// end in "…" and every control of the toolbar and the transfer pill stays in the window, none covering
// another: Disconnect, full screen, the tools, the frame rate. The display switcher's menu stays narrow.
TEST_F(SessionWindowWidgetTest, LongNamesNeverPushTheToolbarsControlsOutOfTheWindow) {
    std::string words;
    while (words.size() < 300) words += "Arbeitsplatz-der-Nachtschicht-";
    const std::string name = Utf8::peerName(words);
    ASSERT_EQ(name.size(), Utf8::maxPeerNameBytes);
    session_->publish([&](auto& p) {
        p.phase.kind = ViewerPhase::connected;
        p.videoReady = true;
        p.macName = name;
        p.frontAppName = name;
        p.displays = {DisplayInfo{1, name, 1440, 900, true, {}, {}, {}}, DisplayInfo{2, name, 2560, 1440, false, {}, {}, {}}};
        p.transfer = ViewerSession::Transfer{7, name, 0.5, false};
    });
    const QSize screen = QGuiApplication::primaryScreen()->availableSize();
    const PixelSize opened = SessionWindowController::initialContentSize(PixelSize{double(screen.width()), double(screen.height())});
    for (const QSize size : {QSize(int(opened.width), int(opened.height)), QSize(800, 500)}) {
        SCOPED_TRACE(size.width());
        widget_->resize(size);
        loop_.runReady();
        QApplication::processEvents();
        (void)widget_->grab();
        expectControlsInside(*widget_->hudView(), *widget_);
        expectControlsInside(*widget_->hudView()->transferPill(), *widget_);
        for (const char* shown : {"hostName", "frontApplication", "transferName"}) {
            auto* label = widget_->findChild<OVElidedLabel*>(shown);
            ASSERT_NE(label, nullptr) << shown;
            EXPECT_TRUE(label->shownText().endsWith(QChar(0x2026))) << shown << ": " << label->shownText().toStdString();
        }
    }
    widget_->hudView()->rebuildMenus();
    EXPECT_LT(widget_->hudView()->displayMenu()->sizeHint().width(), 480);

    // A host of an ordinary name keeps it whole: the long front application gives way.
    session_->publish([](auto& p) { p.macName = "orv-host"; });
    loop_.runReady();
    QApplication::processEvents();
    (void)widget_->grab();
    EXPECT_EQ(widget_->findChild<OVElidedLabel*>("hostName")->shownText(), "orv-host");
}

TEST_F(SessionWindowWidgetTest, TransferPillStacksUnderTheToast) {
    auto* hud = widget_->hudView();
    auto pillBottomBelowCapsule = [&] {
        return hud->transferPill()->geometry().bottom() - hud->geometry().bottom();
    };
    session_->publish([](auto& p) { p.transfer = ViewerSession::Transfer{1, "report.pdf", 0.5, true}; });
    ASSERT_TRUE(hud->transferPill()->isVisible());
    EXPECT_EQ(pillBottomBelowCapsule(), 44);
    session_->publish([](auto& p) { p.toast = "Clipboard sent"; });
    EXPECT_TRUE(hud->toastPill()->isVisible());
    EXPECT_EQ(pillBottomBelowCapsule(), 84);
}

// The host's notice comes while the user types with the toolbar hidden. It shows anyway, whole,
// wrapped inside a narrow window, under the toolbar that comes out with it.
TEST_F(SessionWindowWidgetTest, AHostNoticeShowsWholeWhileTheToolbarWasHidden) {
    auto* hud = widget_->hudView();
    widget_->resize(420, 300);
    connectWithVideo();
    widget_->controller().noteMouseActivity({200, 200});
    loop_.advance(SessionWindowController::kHUDHideAfterRest + 1);
    ASSERT_FALSE(widget_->controller().hudModel().visible());

    const std::string notice = L10n::t("对方电脑无法输入其键盘布局中没有的字符，这些字符未输入。请用「发送剪贴板到对方」，再在对方粘贴");
    session_->publish([&](auto& p) { p.toast = notice; });
    QLabel* pill = hud->toastPill();
    ASSERT_TRUE(pill->isVisible());
    EXPECT_TRUE(widget_->controller().hudModel().visible());
    EXPECT_EQ(pill->text().toStdString(), notice);
    // Across: inside the window (down, it slides in from under the toolbar).
    const int left = pill->mapTo(widget_.get(), QPoint(0, 0)).x();
    EXPECT_GE(left, 0);
    EXPECT_LE(left + pill->width(), widget_->width()) << "a pill " << pill->width() << " px wide";
    // Down: whatever shows of it, sliding in or at rest, is below the capsule, never over it.
    const QRect clip(pill->parentWidget()->mapTo(widget_.get(), QPoint(0, 0)), pill->parentWidget()->size());
    const int shownFrom = std::max(pill->mapTo(widget_.get(), QPoint(0, 0)).y(), clip.top());
    EXPECT_GT(shownFrom, hud->geometry().bottom());
    // Every line of the text fits the pill's height.
    QLabel plain;
    plain.setStyleSheet(pill->styleSheet());
    plain.setText(pill->text());
    plain.setWordWrap(true);
    EXPECT_GE(pill->height(), plain.heightForWidth(pill->width()));
    EXPECT_GE(pill->height(), 2 * pill->fontMetrics().lineSpacing());
}

// The picker for files to send starts in the home folder, not in the folder the program was started from.
TEST_F(SessionWindowWidgetTest, TheFilePickerOpensInTheHomeFolder) {
    const std::filesystem::path started = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::optional<std::vector<std::string>> chosen;
    widget_->chooseFiles([&](std::vector<std::string> files) { chosen = std::move(files); });
    std::filesystem::current_path(started);
    auto* picker = widget_->findChild<QFileDialog*>();
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->directory().absolutePath().toStdString(), QDir::homePath().toStdString());
    picker->reject();
    EXPECT_EQ(chosen, std::vector<std::string>{});
}

TEST_F(SessionWindowWidgetTest, ClosingDisconnectsAndTellsTheCoordinatorOnce) {
    int told = 0;
    widget_->onWillClose = [&] { ++told; };
    session_->calls.clear();
    widget_->close();
    widget_->close();
    EXPECT_EQ(told, 1);
    EXPECT_THAT(session_->calls, ElementsAre("disconnect(user)", "surface(none)"));
}

// Super is ⌘. Forwarded (the default), a Super shortcut goes to the remote as a press and release
// and the window ignores it; with forwarding off in the toolbar, the window's own shortcut acts and
// the remote gets neither press nor release of the key. Other Super keys still reach the remote.
TEST_F(SessionWindowWidgetTest, SuperShortcutsActHereOnlyWhileNotForwarded) {
    struct Case {
        Qt::Key key;
        int code;  // its Mac key code
        const char* effect;
    };
    const Case cases[] = {{Qt::Key_W, 13, "closes"}, {Qt::Key_M, 46, "minimises"}, {Qt::Key_Q, 12, "quits"}};
    // The key messages of one key code sent since the last look.
    auto keysOf = [&](int code) {
        std::vector<std::string> out;
        const std::string prefix = "key " + std::to_string(code) + " ";
        for (const auto& d : describeAll(session_->sent)) {
            if (d.rfind(prefix, 0) == 0) out.push_back(d);
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.effect);
        int quits = 0;
        widget_ = std::make_unique<SessionWindowWidget>(session_, main_, render_);
        widget_->onQuit = [&] { ++quits; };
        widget_->resize(800, 500);
        widget_->show();
        loop_.runReady();
        connectWithVideo();
        activate();
        setMenuToggle("forwardShortcuts", true);  // the last case switched it off, and it is remembered
        auto* view = widget_->inputView();
        const std::string down = "key " + std::to_string(c.code) + " down m=1";
        const std::string up = "key " + std::to_string(c.code) + " up m=1";
        session_->calls.clear();

        QTest::keyClick(view, c.key, Qt::MetaModifier);
        EXPECT_THAT(keysOf(c.code), ElementsAre(down, up));
        EXPECT_TRUE(widget_->isVisible());
        EXPECT_FALSE(widget_->isMinimized());
        EXPECT_EQ(quits, 0);

        setMenuToggle("forwardShortcuts", false);
        QTest::keyClick(view, Qt::Key_K, Qt::MetaModifier);  // no shortcut of the window: the remote's
        EXPECT_THAT(describeAll(session_->sent),
                    ElementsAre("key 55 down m=1", "key 40 down m=1", "key 40 up m=1", "key 55 up m=0"));
        QTest::keyClick(view, Qt::Key_Meta);  // Super alone: the remote's (its overview, on many desktops)
        EXPECT_THAT(describeAll(session_->sent), ElementsAre("key 55 down m=1", "key 55 up m=0"));
        // Acting here, the combination sends none of its keys, Super included.
        QTest::keyClick(view, c.key, Qt::MetaModifier);
        EXPECT_THAT(describeAll(session_->sent), ::testing::IsEmpty());
        if (c.key == Qt::Key_W) {
            EXPECT_FALSE(widget_->isVisible());
            EXPECT_THAT(session_->calls, ::testing::Contains("disconnect(user)"));
        } else if (c.key == Qt::Key_M) {
            EXPECT_TRUE(widget_->isMinimized());
        } else {
            EXPECT_EQ(quits, 1);
        }
        EXPECT_TRUE(view->capture()->heldKeyCodes().empty());
    }
}

// The "send Super shortcuts" switch is remembered: switched off in one session's window, the next
// window (after a reconnect, or another session) starts with it off, and Super+M minimises it; switched
// on again, the next one starts on and sends Super+M to the remote.
TEST_F(SessionWindowWidgetTest, TheShortcutSwitchIsRememberedForTheNextWindow) {
    connectWithVideo();
    setMenuToggle("forwardShortcuts", false);
    for (const bool forwarded : {false, true}) {
        SCOPED_TRACE(forwarded ? "switched back on" : "switched off");
        widget_ = std::make_unique<SessionWindowWidget>(session_, main_, render_);
        widget_->resize(800, 500);
        widget_->show();
        loop_.runReady();
        activate();
        widget_->hudView()->rebuildMenus();
        auto* toggle = widget_->hudView()->shortcutsMenu()->findChild<QAction*>("forwardShortcuts");
        ASSERT_TRUE(toggle);
        EXPECT_EQ(toggle->isChecked(), forwarded);
        session_->sent.clear();
        QTest::keyClick(widget_->inputView(), Qt::Key_M, Qt::MetaModifier);
        EXPECT_EQ(widget_->isMinimized(), !forwarded);
        if (forwarded) {
            EXPECT_THAT(describeAll(session_->sent), ::testing::Contains("key 46 down m=1"));
        } else {
            EXPECT_THAT(describeAll(session_->sent), ::testing::IsEmpty());
        }
        setMenuToggle("forwardShortcuts", true);
    }
}

// Presses are counted as the desktop counts clicks: the same button again within its double-click
// interval and distance continues the series (Qt itself reports only the second press).
TEST_F(SessionWindowWidgetTest, PressesCarryTheirClickCount) {
    session_->publish([](auto& p) { p.supportsPointerButtons = true; });
    connectWithVideo();
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    const int distance = QGuiApplication::styleHints()->mouseDoubleClickDistance();
    struct Press {
        Qt::MouseButton button;
        int after;  // ms after the previous press
        int dx = 0;  // from the window's centre
    };
    struct Case {
        const char* name;
        std::vector<Press> presses;
        const char* counts;  // leftDown click counts, "R" for a right click
    };
    const Case cases[] = {
        {"triple", {{Qt::LeftButton, 0}, {Qt::LeftButton, 120}, {Qt::LeftButton, 120}, {Qt::LeftButton, 120}}, "1 2 3 4"},
        {"slow third", {{Qt::LeftButton, 0}, {Qt::LeftButton, 120}, {Qt::LeftButton, interval + 50}}, "1 2 1"},
        {"third away", {{Qt::LeftButton, 0}, {Qt::LeftButton, 120}, {Qt::LeftButton, 120, distance + 4}}, "1 2 1"},
        {"right between", {{Qt::LeftButton, 0}, {Qt::RightButton, 120}, {Qt::LeftButton, 120}}, "1 R 1"},
    };
    QWindow* window = widget_->windowHandle();
    ASSERT_TRUE(window);
    static int clock = 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock += 100000;
        session_->sent.clear();
        for (const Press& p : c.presses) {
            clock += p.after;
            const QPointF at(400 + p.dx, 250);
            const QPointF global = widget_->mapToGlobal(at);
            qt_handleMouseEvent(window, at, global, p.button, p.button, QEvent::MouseButtonPress, Qt::NoModifier, clock);
            qt_handleMouseEvent(window, at, global, Qt::NoButton, p.button, QEvent::MouseButtonRelease, Qt::NoModifier,
                                clock + 10);
        }
        std::string counts;
        for (const auto& m : session_->sent) {
            auto e = m.get<PointerEvent>();
            if (!e) continue;
            if (e->kind == PointerEvent::Kind::rightClick) counts += "R ";
            if (e->kind == PointerEvent::Kind::leftDown) counts += std::to_string(e->clickCount.value_or(0)) + " ";
            if (e->kind == PointerEvent::Kind::leftUp) {  // the release carries its press's count
                EXPECT_EQ(counts.substr(counts.size() - 2), std::to_string(e->clickCount.value_or(0)) + " ");
            }
        }
        EXPECT_EQ(counts, std::string(c.counts) + " ");
    }
}

// The pointer leaves the window over the toolbar: the input view saw it go onto the toolbar, the
// toolbar saw it leave. The toolbar hides a second later, unless pinned.
TEST_F(SessionWindowWidgetTest, ToolbarHidesAfterThePointerLeavesThroughIt) {
    connectWithVideo();
    activate();
    auto& model = widget_->controller().hudModel();
    auto* hud = widget_->hudView();
    auto* view = widget_->inputView();
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "pinned" : "not pinned");
        setMenuToggle("pinToolbar", pinned);
        QMouseEvent move(QEvent::MouseMove, QPointF(400, 30), view->mapToGlobal(QPointF(400, 30)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);  // into the top band: the toolbar shows
        ASSERT_TRUE(model.visible());
        QEvent leaveView(QEvent::Leave);
        QApplication::sendEvent(view, &leaveView);
        QCursor::setPos(hud->mapToGlobal(QPoint(5, 5)));
        QEnterEvent enterHud(QPointF(5, 5), QPointF(5, 5), hud->mapToGlobal(QPointF(5, 5)));
        QApplication::sendEvent(hud, &enterHud);
        loop_.advance(3);
        EXPECT_TRUE(model.visible()) << "hidden while the pointer is on it";

        QEvent leaveHud(QEvent::Leave);
        QApplication::sendEvent(hud, &leaveHud);
        loop_.advance(0.9);
        EXPECT_TRUE(model.visible());
        loop_.advance(0.2);
        EXPECT_EQ(model.visible(), pinned);
        // Hidden, it takes no clicks: they reach the remote.
        EXPECT_EQ(hud->testAttribute(Qt::WA_TransparentForMouseEvents), !pinned);
    }
}

// The toolbar slides in under a resting pointer, which then jumps into the picture (a tablet, a
// pointer moved by a program): the toolbar saw the pointer come but no leave follows the jump. It
// hides after rest all the same.
TEST_F(SessionWindowWidgetTest, ToolbarHidesAfterThePointerJumpsFromItIntoThePicture) {
    connectWithVideo();
    activate();
    auto& model = widget_->controller().hudModel();
    auto* hud = widget_->hudView();
    auto* view = widget_->inputView();
    auto moveOnView = [&](QPointF at) {
        QCursor::setPos(view->mapToGlobal(at).toPoint());
        QMouseEvent move(QEvent::MouseMove, at, view->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view, &move);
    };
    moveOnView(QPointF(400, 30));  // the top band: the toolbar comes out under the pointer
    ASSERT_TRUE(model.visible());
    QCursor::setPos(hud->mapToGlobal(QPoint(5, 5)));
    QEnterEvent enterHud(QPointF(5, 5), QPointF(5, 5), hud->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(hud, &enterHud);
    ASSERT_TRUE(model.hovering());
    moveOnView(QPointF(400, 300));  // one jump into the picture, no leave on the toolbar
    loop_.advance(SessionWindowController::kHUDHideAfterRest + 0.1);
    EXPECT_FALSE(model.visible());
}

// A toolbar menu closes with the pointer over the picture (an item below the toolbar was chosen): the
// toolbar saw the pointer come but never saw it go. It still hides after rest.
TEST_F(SessionWindowWidgetTest, ToolbarHidesAfterAMenuClosesAwayFromIt) {
    connectWithVideo();
    activate();
    auto& model = widget_->controller().hudModel();
    auto* hud = widget_->hudView();
    auto* view = widget_->inputView();
    // The pointer goes onto the toolbar and opens its menu.
    QCursor::setPos(hud->mapToGlobal(QPoint(5, 5)));
    QEnterEvent enterHud(QPointF(5, 5), QPointF(5, 5), hud->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(hud, &enterHud);
    ASSERT_TRUE(model.hovering());
    // An item below the toolbar is chosen; the menu closes there.
    const QPointF below(400, 200);
    QCursor::setPos(view->mapToGlobal(below).toPoint());
    QMenu* menu = hud->displayMenu();
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToHide();
    const QPointF onHud = hud->mapFromGlobal(view->mapToGlobal(below));
    QEnterEvent staleEnter(onHud, onHud, view->mapToGlobal(below));
    QApplication::sendEvent(hud, &staleEnter);
    QMouseEvent move(QEvent::MouseMove, below, view->mapToGlobal(below), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    ASSERT_TRUE(model.visible());
    loop_.advance(3);
    EXPECT_FALSE(model.visible());
}

// A language chosen in the settings reaches every open session window at once: toolbar labels and
// tooltips, Disconnect, the overlay.
TEST_F(SessionWindowWidgetTest, LanguageChangeReachesEveryOpenWindow) {
    char folder[] = "/tmp/orvane-window-language-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string languageKey(L10n::kLanguageOverrideKey);
    {
        UserDefaults settings(std::string(folder) + "/defaults.json");
        settings.setString(languageKey, "zh-Hans");
        L10n::setSources({&settings, [](const std::string&) { return std::optional<std::string>(); }});
        std::vector<std::unique_ptr<SessionWindowWidget>> windows;
        for (int i = 0; i < 2; ++i) {
            windows.push_back(std::make_unique<SessionWindowWidget>(std::make_shared<FakeWindowSession>(), main_,
                                                                    render_, &settings));
            windows.back()->show();
        }
        loop_.runReady();
        ASSERT_EQ(windows[0]->hudView()->disconnectButton()->text(), "断开");

        settings.setString(languageKey, "en");
        loop_.runReady();
        for (const auto& w : windows) {
            EXPECT_EQ(w->hudView()->disconnectButton()->text().toStdString(), L10n::text("断开", "en"));
            EXPECT_EQ(w->hudView()->disconnectButton()->toolTip().toStdString(), L10n::text("断开连接", "en"));
            EXPECT_EQ(w->hudView()->fullScreenButton()->toolTip().toStdString(), L10n::text("全屏（⌃⌘F）", "en"));
            EXPECT_EQ(w->overlayView()->button()->text().toStdString(), L10n::text("取消", "en"));
            EXPECT_EQ(w->overlayView()->state().status, L10n::text("已断开", "en"));
        }
        EXPECT_NE(L10n::text("断开", "en"), "断开");
        windows.clear();
        L10n::setSources({});
    }
    std::filesystem::remove_all(folder);
}

// In the standard mode the window keeps the remote's shape, but never during a resize drag (the
// window manager holds the button); when it ends, the side the user dragged stays and the other
// follows, and the remote desktop is told once, with the final size.
TEST_F(SessionWindowWidgetTest, AspectSnapWaitsForTheDragAndKeepsTheDraggedSide) {
    bool held = false;
    widget_->pointerHeld = [&] { return held; };
    widget_->resize(640, 400);  // within the offscreen screen
    session_->publish([](auto& p) {
        p.mode = ViewerSessionMode::standard;
        p.remoteAspect = 1.6;
    });
    connectWithVideo();
    loop_.advance(1);
    ASSERT_EQ(widget_->size(), QSize(640, 400));
    struct Case {
        const char* name;
        QSize dragged;
        QSize snapped;
    };
    const Case cases[] = {
        {"bottom edge", {640, 450}, {720, 450}},
        {"right edge", {760, 450}, {760, 475}},
        {"left edge, narrower", {600, 475}, {600, 375}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_->calls.clear();
        held = true;
        widget_->resize(c.dragged.width() - 7, c.dragged.height() - 3);  // the drag on its way
        loop_.advance(0.5);
        widget_->resize(c.dragged);
        loop_.advance(1);
        EXPECT_EQ(widget_->size(), c.dragged) << "changed while dragging";
        EXPECT_TRUE(widget_->inLiveResize());
        EXPECT_THAT(session_->calls, ::testing::IsEmpty());

        held = false;
        loop_.advance(0.1);
        EXPECT_EQ(widget_->size(), c.snapped);
        loop_.advance(1);
        EXPECT_EQ(widget_->size(), c.snapped);
        const std::string pushed =
            "updateDesktop(" + std::to_string(c.snapped.width()) + "x" + std::to_string(c.snapped.height()) + ")";
        EXPECT_THAT(session_->calls, ElementsAre(pushed));
    }
}

}  // namespace

// A long status (German words are long) is laid out across the overlay's text width, not squeezed
// into a narrow column of one or two words per line.
TEST_F(SessionWindowWidgetTest, TheOverlaysStatusUsesItsWidthForALongText) {
    const std::string text =
        "Der andere Computer hat die Verbindung abgelehnt, weil gerade eine andere Sitzung läuft. Versuche es "
        "später erneut.";
    session_->publish([&](auto& p) {
        p.phase.kind = ViewerPhase::failed;
        p.statusMessage = [text] { return text; };
    });
    loop_.runReady();
    QApplication::processEvents();
    QLabel* status = nullptr;
    for (auto* label : widget_->overlayView()->findChildren<QLabel*>()) {
        if (label->text().toStdString() == text) status = label;
    }
    ASSERT_TRUE(status);
    const QFontMetrics metrics(status->font());
    const int lines = status->height() / metrics.lineSpacing();
    EXPECT_GE(status->width(), 360) << "status squeezed to " << status->width() << " px, " << lines << " lines";
    EXPECT_LE(lines, 3);
}

// When a session ends its last picture stays dimly behind the overlay, and that picture may be as
// bright and busy as an xterm's title bar: the host's name and the status line stay legible over it,
// their text standing against everything around them at a contrast of at least 4.5 : 1.
TEST_F(SessionWindowWidgetTest, TheEndOfSessionOverlayIsLegibleOverAnyPicture) {
    connectWithVideo();
    // Relative luminance of a pixel (sRGB), and the contrast of two.
    auto luminance = [](QRgb pixel) {
        auto linear = [](int c) {
            const double v = c / 255.0;
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(qRed(pixel)) + 0.7152 * linear(qGreen(pixel)) + 0.0722 * linear(qBlue(pixel));
    };
    auto white = std::make_shared<FlatPicture>(160, 90, "4:4:4", 255, 128, 128);
    auto stripes = std::make_shared<FlatPicture>(160, 90, "4:4:4", 0, 128, 128);
    for (int y = 0; y < stripes->height(); ++y) {
        auto* row = const_cast<uint8_t*>(stripes->plane(0)) + ptrdiff_t(y) * stripes->stride(0);
        for (int x = 0; x < stripes->width(); ++x) row[x] = (x / 3 + y / 5) % 2 ? 255 : 0;
    }
    const std::string status = "Die Verbindung zum anderen Computer wurde getrennt.";
    for (const auto& [name, picture] : {std::pair{"white", white}, std::pair{"stripes", stripes}}) {
        SCOPED_TRACE(name);
        session_->publish([&](auto& p) {
            p.phase.kind = ViewerPhase::connected;
            p.statusMessage = nullptr;
        });
        widget_->videoView()->renderer()->show(picture);
        loop_.runReady();
        session_->publish([&](auto& p) {
            p.phase.kind = ViewerPhase::failed;
            p.statusMessage = [status] { return status; };
        });
        loop_.runReady();
        QApplication::processEvents();
        ASSERT_TRUE(widget_->overlayView()->isVisible());
        const QImage shot = widget_->grab().toImage();
        int checked = 0;
        for (auto* label : widget_->overlayView()->findChildren<QLabel*>()) {
            if (label->isHidden() || label->text().isEmpty()) continue;
            SCOPED_TRACE(label->text().toStdString());
            const QRect box(label->mapTo(widget_.get(), QPoint(0, 0)), label->size());
            double ink = 0;  // the text's own colour: the brightest pixel in its box
            for (int y = box.top(); y <= box.bottom(); ++y) {
                for (int x = box.left(); x <= box.right(); ++x) ink = std::max(ink, luminance(shot.pixel(x, y)));
            }
            double around = 0;  // the brightest of what surrounds it, 4 px out
            const QRect ring = box.adjusted(-4, -4, 4, 4);
            for (int x = ring.left(); x <= ring.right(); ++x) {
                around = std::max({around, luminance(shot.pixel(x, ring.top())), luminance(shot.pixel(x, ring.bottom()))});
            }
            for (int y = ring.top(); y <= ring.bottom(); ++y) {
                around = std::max({around, luminance(shot.pixel(ring.left(), y)), luminance(shot.pixel(ring.right(), y))});
            }
            EXPECT_GE((ink + 0.05) / (around + 0.05), 4.5);
            ++checked;
        }
        EXPECT_GE(checked, 2);
    }
}

// A hostile host names itself, its front application and a file with markup. Every label that shows
// them shows the text as written: plain, and as large as a plain label of that text (a rich label of
// "<b>x</b>" would be one bold x wide; one with an image would load "/dev/zero" until memory ran out).
// The harmless markup comes first and the test stops at its first failure: a label back in rich text
// fails there, by name, before the image could ever reach it.
TEST_F(SessionWindowWidgetTest, TheHostsNamesAreShownAsWrittenNeverAsMarkup) {
    std::string long64k;
    while (long64k.size() < 64 * 1024) long64k += "<i>W</i>";
    const std::string cases[] = {"<b>x</b>", R"(<img src="/dev/zero">)", long64k};
    [[maybe_unused]] const int64_t before = ResidentMemory::kibibytes();
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 24));
        const QString literal = QString::fromStdString(text);
        for (bool connected : {false, true}) {
            session_->publish([&](auto& p) {
                p.phase.kind = connected ? ViewerPhase::connected : ViewerPhase::connecting;
                p.videoReady = connected;
                p.macName = text;
                p.frontAppName = text;
                p.transfer = ViewerSession::Transfer{7, text, 0.5, false};
            });
            loop_.runReady();
            QApplication::processEvents();
            (void)widget_->grab();  // lays out and paints every label
            // The overlay's name while connecting; the bar's name, front application and file once connected.
            EXPECT_GE(expectLabelsShowAsWritten(*widget_, literal), connected ? 3 : 1);
            ASSERT_FALSE(HasFailure()) << "stopped before the next name reaches a label that reads markup";
        }
    }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's allocator holds freed memory back on purpose
    EXPECT_LT(ResidentMemory::kibibytes() - before, 64 * 1024);
#endif
}
