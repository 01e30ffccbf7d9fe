// The session window built for a scripted session on Qt's offscreen platform: no display needed.
#include "CorvexAgent/SessionWindow/SessionHUDView.h"
#include "CorvexAgent/SessionWindow/SessionOverlayView.h"
#include "CorvexAgent/SessionWindow/SessionWindowWidget.h"
#include "CorvexAgent/SessionWindow/VideoHostView.h"
#include "CorvexAgent/SessionWindow/ViewerInputView.h"
#include "CorvexAgent/SessionWindow/tests/FakeWindowSession.h"
#include "Platform/Fake/FlatPicture.h"
#include "Platform/Fake/ManualLoop.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

// ⌃⌘F (Control+Super+F) switches full screen here; the remote sees the modifier keys but never F,
// whichever key is let go first.
TEST_F(SessionWindowWidgetTest, FullScreenShortcutNeverSendsItsKey) {
    connectWithVideo();
    widget_->activateWindow();
    QApplication::setActiveWindow(widget_.get());
    auto* view = widget_->inputView();
    view->setFocus();
    const Qt::KeyboardModifiers both = Qt::ControlModifier | Qt::MetaModifier;
    auto keysSentForF = [&] {
        std::vector<std::string> f;
        for (const auto& d : describeAll(session_->sent)) {
            if (d.rfind("key 3 ", 0) == 0) f.push_back(d);
        }
        return f;
    };
    for (const bool modifiersFirst : {false, true}) {
        SCOPED_TRACE(modifiersFirst ? "modifiers released first" : "F released first");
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
        EXPECT_THAT(keysSentForF(), ::testing::IsEmpty());
        EXPECT_TRUE(view->capture()->heldKeyCodes().empty());

        // The next plain F goes to the remote, press and release.
        QTest::keyClick(view, Qt::Key_F);
        EXPECT_THAT(keysSentForF(), ElementsAre("key 3 down m=0", "key 3 up m=0"));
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

    for (QAction* a : hud->shortcutsMenu()->actions()) {
        if (a->text().contains("Q")) a->trigger();
    }
    EXPECT_THAT(describeAll(session_->sent), ElementsAre("key 12 down m=5", "key 12 up m=5"));

    session_->calls.clear();
    widget_->overlayView()->button()->click();
    EXPECT_THAT(session_->calls, ElementsAre("disconnect(user)"));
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

TEST_F(SessionWindowWidgetTest, ClosingDisconnectsAndTellsTheCoordinatorOnce) {
    int told = 0;
    widget_->onWillClose = [&] { ++told; };
    session_->calls.clear();
    widget_->close();
    widget_->close();
    EXPECT_EQ(told, 1);
    EXPECT_THAT(session_->calls, ElementsAre("disconnect(user)", "surface(none)"));
}

}  // namespace
