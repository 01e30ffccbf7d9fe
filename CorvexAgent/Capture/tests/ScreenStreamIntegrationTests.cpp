// The X11 screen stream against an X server that dies under it: the stream reports the lost
// connection once (a failure the session treats as fatal) and the process carries on.

#include "CorvexAgent/Capture/CaptureRecoveryPolicy.h"
#include "Platform/X11/ScreenCapturer.h"
#include "Platform/X11/tests/XTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

TEST(ScreenStreamIntegration, LostXServerIsReportedOnceAsAFatalStreamError) {
    XTestSupport::PrivateXvfb server("640x480x24");
    ASSERT_FALSE(server.address().empty()) << "could not start a private Xvfb";
    auto capturer = ScreenCapturer::createX11(server.address());
    auto queue = DispatchQueue::create("corvex.capture");
    std::mutex lock;
    std::condition_variable changed;
    int frames = 0;
    std::vector<CaptureStreamError> stops;
    auto stream = capturer->makeStream(
        DisplayRect{0, 0, 640, 480}, ScreenStreamConfiguration{640, 480, 1.0 / 30, 6, false}, queue,
        [&](ScreenFrame frame) {
            std::lock_guard<std::mutex> guard(lock);
            if (frame.status == ScreenFrameStatus::complete) ++frames;
            changed.notify_all();
        },
        [&](const CaptureStreamError& error) {
            std::lock_guard<std::mutex> guard(lock);
            stops.push_back(error);
            changed.notify_all();
        });
    CaptureStreamError error;
    ASSERT_TRUE(stream->start(&error)) << error.description;
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return frames >= 1; }));
    }
    server.stop(SIGKILL);
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return !stops.empty(); }))
            << "the lost server was never reported";
    }
    stream->stop();
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_TRUE(stops[0].is(CaptureStreamCode::applicationConnectionInvalid)) << stops[0].description;
    EXPECT_EQ(CaptureRecoveryPolicy::disposition(stops[0]), CaptureRecoveryPolicy::FailureDisposition::fatal);
}
