#include "Platform/Qt/QtMainQueue.h"

#include "Platform/Core/Uptime.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>

std::shared_ptr<QtMainQueue> QtMainQueue::create() {
    return std::shared_ptr<QtMainQueue>(new QtMainQueue());
}

void QtMainQueue::async(std::function<void()> fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(app, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

WorkItemPtr QtMainQueue::asyncAfter(double seconds, std::function<void()> fn) {
    auto item = std::make_shared<WorkItem>();
    auto* app = QCoreApplication::instance();
    if (!app) return item;
    // Timers belong to the thread that starts them, so the timer is started on the main thread.
    const auto delay = std::chrono::milliseconds(
        std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::ceil(seconds * 1000.0)) : 0);
    QMetaObject::invokeMethod(
        app,
        [app, delay, item, fn = std::move(fn)]() mutable {
            QTimer::singleShot(delay, app, [item, fn = std::move(fn)] {
                if (!item->isCancelled()) fn();
            });
        },
        Qt::QueuedConnection);
    return item;
}

void QtMainQueue::sync(const std::function<void()>& fn) {
    auto* app = QCoreApplication::instance();
    if (!app) return;
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

bool QtMainQueue::isCurrent() const {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

double QtMainQueue::now() const {
    return Uptime::now();
}
