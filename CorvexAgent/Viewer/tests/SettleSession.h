#pragma once
// For the viewer's loopback tests: the environment of a real viewer session (its own queues, real
// connections, the software HEVC decoders), and a wait (up to 15 s of real time) until a session is
// connected or has ended, reading its phase on the queue that owns it.

#include "CorvexAgent/Viewer/ViewerSession.h"

#include <chrono>
#include <thread>

inline ViewerSessionEnvironment loopbackViewerEnvironment(DispatchQueuePtr mainQueue, UserDefaults* defaults) {
    ViewerSessionEnvironment env;
    env.netQueue = DispatchQueue::create("orvane.viewer.net");
    env.mainQueue = std::move(mainQueue);
    env.decodeQueue = DispatchQueue::create("orvane.viewer.decode");
    env.defaults = defaults;
    env.makeConnection = [](const Endpoint& e, const ConnectionParameters& p) { return Connection::create(e, p); };
    env.videoDecoders = ViewerVideoPipeline::hevcDecoders();
    env.hardwareDecodes444 = [] { return false; };
    return env;
}

inline ViewerPhase settleSession(const DispatchQueuePtr& mainQueue, const std::shared_ptr<ViewerSession>& session) {
    ViewerPhase phase;
    for (int i = 0; i < 1500; ++i) {
        mainQueue->sync([&] { phase = session->phase(); });
        if (phase.kind == ViewerPhase::connected || phase.kind == ViewerPhase::failed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return phase;
}
