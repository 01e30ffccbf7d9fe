// What the host's applications get for what the viewer's user does with a wheel or trackpad: the
// viewer's scroll input goes through its capture, the wire's JSON and the host's injector, and the
// wheel clicks the host's X server would receive are counted.

#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexAgent/SessionWindow/InputCapture.h"
#include "CorvexAgent/SessionWindow/tests/FakeWindowSession.h"
#include "CorvexKit/ControlMessage.h"
#include "Platform/Fake/ManualLoop.h"
#include "Platform/Fake/RecordingEventPoster.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Phase = ScrollInput::Phase;

struct Clicks {
    int up = 0, down = 0, left = 0, right = 0;
    bool operator==(const Clicks&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Clicks& c) {
    return out << "up " << c.up << ", down " << c.down << ", left " << c.left << ", right " << c.right;
}

// One viewer window and one host session, joined by the wire.
class ViewerToHost {
public:
    ViewerToHost() {
        InputCapture::Dependencies d;
        d.mainQueue = loop_.makeQueue("main");
        d.leftButtonIsDown = [] { return false; };
        d.pointerLocation = [] { return std::optional<ViewPoint>(); };
        d.releaseMonitor = [](bool) {};
        capture_ = InputCapture::create(d);
        capture_->setBounds(800, 450);
        session_->edit().phase.kind = ViewerPhase::connected;
        capture_->setSession(session_);

        InputInjector::Environment env;
        env.poster = poster_;  // and the real event tap over it
        env.makeQueue = [this](std::string label) { return loop_.makeQueue(std::move(label)); };
        env.mainQueue = loop_.makeQueue("host.main");
        injector_ = InputInjector::create(loop_.makeQueue("corvex.server"), env);
        loop_.advance(1);
    }

    // The user scrolls; what the viewer sends reaches the host 10 ms later.
    void scroll(const ScrollInput& input) {
        capture_->scrollWheel(input);
        for (const auto& message : session_->sent) {
            const auto json = message.encode();
            ASSERT_TRUE(json);
            const auto decoded = ControlMessage::decode(*json);
            ASSERT_TRUE(decoded);
            if (const auto* event = decoded.message->get<ScrollEvent>()) injector_->handle(*event);
        }
        session_->sent.clear();
        loop_.advance(0.01);
    }

    Clicks clicks() const {
        auto count = [&](const char* call) { return int(std::count(poster_->calls.begin(), poster_->calls.end(), call)); };
        return Clicks{count("button 4 down"), count("button 5 down"), count("button 6 down"), count("button 7 down")};
    }

private:
    ManualLoop loop_;
    std::shared_ptr<FakeWindowSession> session_ = std::make_shared<FakeWindowSession>();
    std::shared_ptr<InputCapture> capture_;
    std::shared_ptr<RecordingEventPoster> poster_ = std::make_shared<RecordingEventPoster>();
    std::shared_ptr<InputInjector> injector_;
};

ScrollInput wheel(double dxLines, double dyLines) { return ScrollInput{dxLines, dyLines, false, Phase::none, {}}; }
ScrollInput trackpad(double dx, double dy, Phase phase) { return ScrollInput{dx, dy, true, phase, {}}; }

TEST(ScrollToHostTests, WheelNotchesAreClicksAndTrackpadsKeepTheirDistance) {
    struct Case {
        const char* name;
        std::vector<ScrollInput> inputs;
        Clicks expected;
    };
    auto repeat = [](int n, const ScrollInput& input) { return std::vector<ScrollInput>(size_t(n), input); };
    auto gesture = [](std::vector<std::pair<double, double>> steps) {
        std::vector<ScrollInput> inputs;
        for (size_t i = 0; i < steps.size(); ++i) {
            inputs.push_back(trackpad(steps[i].first, steps[i].second, i == 0 ? Phase::began : Phase::changed));
        }
        inputs.push_back(trackpad(0, 0, Phase::ended));
        return inputs;
    };
    const Case cases[] = {
        {"one notch towards the user scrolls down one", repeat(1, wheel(0, -1)), {0, 1, 0, 0}},
        {"ten notches away scroll up ten", repeat(10, wheel(0, 1)), {10, 0, 0, 0}},
        {"three notches of a tilt wheel to the left", repeat(3, wheel(1, 0)), {0, 0, 3, 0}},
        {"and two to the right", repeat(2, wheel(-1, 0)), {0, 0, 0, 2}},
        {"eight eighths of a high-resolution notch make one", repeat(8, wheel(0, 0.125)), {1, 0, 0, 0}},
        {"a touchpad's quarter lines carry over", repeat(12, wheel(0, -0.25)), {0, 3, 0, 0}},
        {"a 90-pixel swipe up is three clicks", gesture({{0, 10}, {0, 20}, {0, 30}, {0, 30}}), {3, 0, 0, 0}},
        {"a 50-pixel swipe rounds to two", gesture({{0, -25}, {0, -25}}), {0, 2, 0, 0}},
        {"a short swipe carries nothing over", gesture({{0, 8}, {0, 4}}), {0, 0, 0, 0}},
        {"a diagonal swipe scrolls both ways", gesture({{30, -30}, {30, -30}}), {0, 2, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerToHost pair;
        for (const auto& input : c.inputs) pair.scroll(input);
        EXPECT_EQ(pair.clicks(), c.expected);
    }
}

}  // namespace
