#include "Platform/Qt/QtMainQueue.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

// Runs the event loop until quit() or a generous bound, so a broken queue fails instead of hanging.
static void runLoop(QCoreApplication& app) {
    QTimer::singleShot(5000, &app, [&app] { app.exit(1); });
    app.exec();
}

TEST(QtMainQueueTests, RunsPostsInOrderOnTheLoopThreadAndSkipsCancelledWork) {
    int argc = 1;
    char name[] = "tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto queue = QtMainQueue::create();
    std::vector<int> order;
    bool onLoopThread = true;
    bool posterIsCurrent = true;

    std::thread poster([&] {
        posterIsCurrent = queue->isCurrent();
        for (int i = 0; i < 3; ++i) queue->async([&, i] {
                onLoopThread = onLoopThread && queue->isCurrent();
                order.push_back(i);
            });
        int fromSync = 0;
        queue->sync([&] { fromSync = 7; });
        order.push_back(fromSync);
        auto cancelled = queue->asyncAfter(0.001, [&] { order.push_back(-1); });
        cancelled->cancel();
        queue->asyncAfter(0.01, [&] { app.quit(); });
    });
    runLoop(app);
    poster.join();
    EXPECT_TRUE(onLoopThread);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 7}));
    EXPECT_FALSE(posterIsCurrent);
}
