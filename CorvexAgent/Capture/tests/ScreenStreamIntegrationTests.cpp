// The X11 screen stream against an X server that dies under it: the stream reports the lost
// connection once (a failure the session treats as fatal) and the process carries on. Its first
// pictures are read without a page fault per page.

#include "CorvexAgent/Capture/CaptureRecoveryPolicy.h"
#include "Platform/Desktop/ScreenCapturer.h"
#include "Platform/X11/tests/XTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/mman.h>
#include <sys/resource.h>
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

TEST(ScreenStreamIntegration, TheFirstPicturesAreReadWithoutFaultingTheirPagesIn) {
    // Where a page fault is slow (tens of microseconds in some virtual machines), faulting in each
    // page of a new 3.7 MB capture image as the encoder reads it delays the stream's first pictures.
    void* probe = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool canPopulate = probe != MAP_FAILED && ::madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
    if (probe != MAP_FAILED) ::munmap(probe, 4096);
    if (!canPopulate) GTEST_SKIP() << "this kernel cannot map memory in ahead of use (before Linux 5.14)";
    XTestSupport::PrivateXvfb server("1280x720x24");
    ASSERT_FALSE(server.address().empty()) << "could not start a private Xvfb";
    auto capturer = ScreenCapturer::createX11(server.address());
    auto queue = DispatchQueue::create("corvex.capture");
    std::mutex lock;
    std::condition_variable changed;
    std::vector<long> faults;  // while each complete picture was read whole, on the thread reading it
    auto stream = capturer->makeStream(
        DisplayRect{0, 0, 1280, 720}, ScreenStreamConfiguration{1280, 720, 1.0 / 30, 6, false}, queue,
        [&](ScreenFrame frame) {
            if (frame.status != ScreenFrameStatus::complete) return;
            rusage before{}, after{};
            ::getrusage(RUSAGE_THREAD, &before);
            unsigned sum = 0;
            for (int y = 0; y < frame.image->sourceHeight; ++y) {
                const uint8_t* row = frame.image->data + static_cast<size_t>(y) * frame.image->stride;
                for (int x = 0; x < frame.image->sourceWidth * 4; x += 64) sum += row[x];
            }
            ::getrusage(RUSAGE_THREAD, &after);
            std::lock_guard<std::mutex> guard(lock);
            faults.push_back(after.ru_minflt - before.ru_minflt + (sum == 0xFFFFFFFF ? 1 : 0));
            changed.notify_all();
        },
        [](const CaptureStreamError&) {});
    CaptureStreamError error;
    ASSERT_TRUE(stream->start(&error)) << error.description;
    {
        std::unique_lock<std::mutex> guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(5), [&] { return !faults.empty(); }));
    }
    stream->stop();
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_LT(faults[0], 100) << "page faults reading the first picture (it has some 900 pages)";
}
