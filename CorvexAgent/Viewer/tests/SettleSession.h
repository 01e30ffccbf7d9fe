#pragma once
// For the viewer's loopback tests: waits (up to 15 s of real time) until a session is connected or
// has ended, reading its phase on the queue that owns it.

#include "CorvexAgent/Viewer/ViewerSession.h"

#include <chrono>
#include <thread>

inline ViewerPhase settleSession(const DispatchQueuePtr& mainQueue, const std::shared_ptr<ViewerSession>& session) {
    ViewerPhase phase;
    for (int i = 0; i < 1500; ++i) {
        mainQueue->sync([&] { phase = session->phase(); });
        if (phase.kind == ViewerPhase::connected || phase.kind == ViewerPhase::failed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return phase;
}
