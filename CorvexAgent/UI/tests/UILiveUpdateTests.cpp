// The views follow their models in place: what the user points at, presses or has opened survives
// the updates that arrive while they do so, and nothing animates off screen.
#include "CorvexAgent/Shell/PanelState.h"
#include "CorvexAgent/UI/ConnectView.h"
#include "CorvexAgent/UI/MainWindow.h"
#include "CorvexAgent/UI/MenuBarPopoverView.h"
#include "CorvexAgent/UI/UIContentFactory.h"
#include "ViewerFixture.h"

#include <QAbstractAnimation>
#include <QEnterEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// Runs what the widgets queued for the event loop, deferred deletions included.
void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The animations running anywhere in the application's widgets.
int runningAnimations() {
    int running = 0;
    for (auto* widget : QApplication::allWidgets())
        for (auto* animation : widget->findChildren<QAbstractAnimation*>(Qt::FindDirectChildrenOnly))
            running += animation->state() == QAbstractAnimation::Running;
    return running;
}

}  // namespace

class LiveUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        offscreenApp();
        f.playHost = true;
        viewer = f.makeCoordinator();
    }
    void TearDown() override { settle(); }

    // A session opened through the coordinator on the played host: connected, no picture yet.
    std::shared_ptr<ViewerSession> openSession() {
        viewer->connect(*ConnectTarget::manual("192.0.2.1", "123456"));
        f.loop.runReady();
        host().open();
        auto session = viewer->activeSession();
        EXPECT_TRUE(session && session->phase().kind == ViewerPhase::connected);
        return session;
    }
    PlayedHost& host() { return *f.hosts.back(); }
    // Lets the session's clock run; its rates are published once a second.
    void advance(double seconds) {
        f.loop.advance(seconds);
        settle();
    }

    ViewerFixture f;
    PanelState panel;
    std::shared_ptr<ViewerCoordinator> viewer;
};

TEST_F(LiveUpdateTest, SidebarCardFollowsItsSessionAndAPressSpanningAPublishDisconnects) {
    MainWindowModel model;
    OrvaneMainView view(panel, *viewer, model, UIServices{f.main, f.settings.defaults.get(), {}});
    view.show();
    openSession();
    settle();
    QPointer<SidebarSessionCard> card = view.sessionCard();
    ASSERT_TRUE(card);
    EXPECT_EQ(card->dot()->status(), OVStatus::busy);
    EXPECT_TRUE(card->dot()->pulsing());

    host().answerDelay = 0.04;
    advance(2.1);
    ASSERT_TRUE(card) << "the card survives its session's publishes";
    EXPECT_EQ(view.sessionCard(), card.data());
    EXPECT_EQ(card->statsText(), "0 fps \u00B7 40 ms");
    EXPECT_TRUE(card->dot()->pulsing()) << "the ring keeps its beat";

    // The press lands before a publish, the release after it.
    QPointer<QAbstractButton> end = card->disconnectButton();
    QTest::mousePress(end.data(), Qt::LeftButton);
    advance(1.0);
    ASSERT_TRUE(end) << "the pressed button is still there";
    QTest::mouseRelease(end.data(), Qt::LeftButton);
    advance(1.0);
    EXPECT_EQ(host().viewerExits, 1) << "the host is told the viewer left";
    EXPECT_EQ(view.sessionCard(), nullptr) << "the card goes with the session";
}

TEST_F(LiveUpdateTest, PopoverSessionRowShowsTheSessionsCurrentRates) {
    MenuBarPopoverView popover(panel, *viewer, f.main, [](MainSection) {}, [](const PairedMac&) {});
    popover.show();
    openSession();
    settle();
    ASSERT_EQ(popover.sessionRows().size(), 1);
    QPointer<PopoverSessionRow> row = popover.sessionRows()[0];
    EXPECT_EQ(row->statsText(), "0 fps \u00B7 0 ms");

    host().answerDelay = 0.04;
    advance(2.1);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->statsText(), "0 fps \u00B7 40 ms");
    host().answerDelay = 0.09;
    advance(2.0);
    EXPECT_EQ(row->statsText(), "0 fps \u00B7 55 ms") << "smoothed: 0.3 of 90 ms and 0.7 of 40 ms";

    row->disconnectButton()->click();
    advance(1.0);
    EXPECT_EQ(host().viewerExits, 1);
    EXPECT_TRUE(popover.sessionRows().empty());
}

TEST_F(LiveUpdateTest, AnimationsRunOnlyForABusyDotOnScreen) {
    UIContentFactory factory(UIServices{f.main, f.settings.defaults.get(), {}});
    auto presenter = factory.makeMainWindow(panel, *viewer);
    auto& controller = static_cast<MainWindowController&>(*presenter);
    std::unique_ptr<QWidget> popover(factory.makePopoverContent(panel, *viewer, [](auto) {}, [](auto&) {}, nullptr));

    // Idle and ready dots (sidebar footer, pairing code, This Mac) never animate.
    controller.show(MainSection::thisMac);
    popover->show();
    settle();
    EXPECT_EQ(runningAnimations(), 0);

    // A session without a picture: its busy dots pulse while shown, and stop with their windows.
    openSession();
    settle();
    ASSERT_NE(controller.view()->sessionCard(), nullptr);
    EXPECT_GE(runningAnimations(), 2) << "the sidebar card's and the popover row's rings";
    controller.window()->close();
    popover->hide();
    settle();
    EXPECT_EQ(runningAnimations(), 0);

    // Shown again, the ring comes back; a dot that turns ready stops.
    controller.show(std::nullopt);
    settle();
    auto* dot = controller.view()->sessionCard()->dot();
    EXPECT_TRUE(dot->pulsing());
    dot->setStatus(OVStatus::ready);
    EXPECT_FALSE(dot->pulsing());
    dot->setStatus(OVStatus::busy);
    EXPECT_TRUE(dot->pulsing());
    controller.window()->close();
    settle();
    EXPECT_EQ(runningAnimations(), 0);
}

TEST_F(LiveUpdateTest, ConnectPageKeepsCardsRowsHoverAndAnOpenMenuAcrossChanges) {
    EXPECT_TRUE(viewer->paired().upsert(PairedMac{"HOST-1", "Studio", "macstudio", "123456", "192.168.1.20", std::nullopt, std::nullopt}));
    ConnectView page(*viewer);
    page.show();
    f.found({{"Studio", "HOST-1", "macstudio"}});
    settle();
    ASSERT_EQ(page.nearbyCards().size(), 1);
    ASSERT_EQ(page.pairedRows().size(), 1);
    QPointer<QAbstractButton> studio = page.nearbyCards()[0];
    QPointer<PairedMacRow> row = page.pairedRows()[0];
    EXPECT_EQ(row->subtitleText(), "Never connected");

    // The pointer rests on the card and the row's "…" menu is open.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(studio.data(), &enter);
    ASSERT_TRUE(static_cast<OVHoverLift*>(studio.data())->hovering());
    QPointer<QMenu> menu = row->menu();
    menu->popup(QPoint(0, 0));
    settle();
    ASSERT_TRUE(menu->isVisible());

    auto card = [&](const char* name) -> QAbstractButton* {
        for (auto* c : page.nearbyCards())
            if (c->accessibleName() == name) return c;
        return nullptr;
    };
    auto unchanged = [&](const char* when) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(studio);
        ASSERT_TRUE(row);
        ASSERT_TRUE(menu);
        EXPECT_TRUE(static_cast<OVHoverLift*>(studio.data())->hovering());
        EXPECT_TRUE(menu->isVisible());
        EXPECT_EQ(card("Studio"), studio.data());
        EXPECT_EQ(page.pairedRows()[0], row.data());
    };

    // Another host appears nearby: one card more, the others stay.
    f.found({{"Studio", "HOST-1", "macstudio"}, {"Mini", "HOST-2", "macmini"}});
    settle();
    unchanged("a host appears");
    ASSERT_EQ(page.nearbyCards().size(), 2);
    QPointer<QAbstractButton> mini = card("Mini");
    ASSERT_TRUE(mini);

    // A second paired host: one row more.
    EXPECT_TRUE(viewer->paired().upsert(PairedMac{"HOST-2", "Mini", "macmini", "654321", std::nullopt, {}, std::nullopt}));
    settle();
    unchanged("a host is paired");
    ASSERT_EQ(page.pairedRows().size(), 2);
    EXPECT_EQ(page.pairedRows()[1]->subtitleText(), "Never connected");

    // Studio leaves the network: its card goes, Mini's stays, and Studio's row tells it is offline.
    f.found({{"Mini", "HOST-2", "macmini"}});
    settle();
    EXPECT_FALSE(studio);
    ASSERT_EQ(page.nearbyCards().size(), 1);
    EXPECT_EQ(page.nearbyCards()[0], mini.data());
    ASSERT_TRUE(row && menu);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(row->subtitleText(), "192.168.1.20");

    // The menu acts on the row's host as it is now.
    menu->actions().back()->trigger();
    settle();
    EXPECT_FALSE(row) << "forgotten: its row goes";
    ASSERT_EQ(page.pairedRows().size(), 1);
    EXPECT_EQ(page.pairedRows()[0]->mac().id, "HOST-2");
}
