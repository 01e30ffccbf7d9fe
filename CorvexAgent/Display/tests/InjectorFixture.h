#pragma once
// Shared set-up for the injector's unit tests: a ManualLoop for every queue, a recording poster for
// the cursor, a fake window list, and the injected events recorded in order.

#include "CorvexAgent/Display/InputInjector.h"
#include "Platform/Fake/FakeWindowList.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Fake/RecordingEventPoster.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

class InjectorFixture : public ::testing::Test {
protected:
    // Scroll rates of the injector (see InputInjector::Environment): with 1 and 1 the wheel amounts
    // are the scroll distances themselves; 0 keeps the product's rate.
    explicit InjectorFixture(double pixelsPerClick = 1, double wheelPointsPerClick = 1) {
        injector = makeInjector(pixelsPerClick, wheelPointsPerClick);
    }

    // Another injector over the same loop, poster, windows and event record.
    std::shared_ptr<InputInjector> makeInjector(double pixelsPerClick = 1, double wheelPointsPerClick = 1) {
        InputInjector::Environment env;
        env.poster = poster;
        env.tap = [this](const InjectedEvent& e) { events.push_back(e); };
        env.windows = windows;
        env.capturedDisplayBounds = [this] { return captured; };
        env.makeQueue = [this](std::string label) { return loop.makeQueue(std::move(label)); };
        env.mainQueue = mainQueue;
        env.scrollPixelsPerClick = pixelsPerClick;
        env.wheelPointsPerClick = wheelPointsPerClick;
        env.ownProcessID = kOwnPID;
        env.lockScreen = [this] {
            ++screenLocks;
            return true;
        };
        return InputInjector::create(queue, env);
    }

    static constexpr int32_t kOwnPID = 4242;
    const ScreenRect display{0, 0, 1920, 1080};

    ManualLoop loop;
    DispatchQueuePtr queue = loop.makeQueue("corvex.server");
    DispatchQueuePtr mainQueue = loop.makeQueue("main");
    std::shared_ptr<RecordingEventPoster> poster = std::make_shared<RecordingEventPoster>();
    std::shared_ptr<FakeWindowList> windows = std::make_shared<FakeWindowList>();
    std::optional<ScreenRect> captured = ScreenRect{0, 0, 1920, 1080};
    std::vector<InjectedEvent> events;
    int screenLocks = 0;
    std::shared_ptr<InputInjector> injector;
};
