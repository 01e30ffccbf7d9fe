#include "Platform/Desktop/ScreenCapturer.h"

#include "Platform/Core/ThreadName.h"
#include "Platform/X11/GrabSchedule.h"
#include "Platform/Desktop/ScreenFrameMailbox.h"
#include "Platform/Desktop/ScreenStreamControl.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/Uptime.h"
#include "Platform/Media/PictureMemory.h"
#include "Platform/X11/XErrorTrap.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kLog = "ScreenCapture";
constexpr double kIdleReportInterval = 1.0;

CaptureStreamError streamError(CaptureStreamCode code, std::string text) {
    return CaptureStreamError::make(code, std::move(text));
}

// One MIT-SHM image the server writes a capture into. A delivered PixelBuffer holds a lease on it;
// the segment is reused once every holder has let go.
struct ShmImage {
    Display* display = nullptr;
    XShmSegmentInfo info{};
    XImage* image = nullptr;
    size_t size = 0;
    bool populated = false;  // capture thread only
    std::atomic<bool> leased{false};

    // Maps the whole segment into this process at once, before its first picture: one call instead of a
    // page fault on each of its 2,000 pages (at 1080p) when the encoder first reads them, which costs
    // 50 ms and more where a fault is slow (in some virtual machines). Done on first use, as the capture
    // keeps to its first few images while the encoder keeps up. Kernels before 5.14 fault as before.
    void populate() {
        if (populated) return;
        populated = true;
#ifdef MADV_POPULATE_WRITE
        (void)::madvise(info.shmaddr, size, MADV_POPULATE_WRITE);
#endif
    }

    ~ShmImage() {
        if (image) {
            XShmDetach(display, &info);
            image->data = nullptr;  // the pixels are the segment's, not Xlib's to free
            XDestroyImage(image);
        }
        if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    }
};

struct Rectangle {
    int x, y, w, h;
};

}  // namespace

class X11ScreenStream final : public ScreenStreamControl {
public:
    X11ScreenStream(std::string displayName, DisplayRect region, ScreenStreamConfiguration configuration,
                    DispatchQueuePtr queue, FrameHandler onFrame, StopHandler onStop)
        : ScreenStreamControl(configuration),
          displayName_(std::move(displayName)),
          region_(region),
          queue_(std::move(queue)),
          onStop_(std::move(onStop)),
          mailbox_(std::make_shared<ScreenFrameMailbox>(queue_, std::move(onFrame))) {}

    ~X11ScreenStream() override { stop(); }

    bool start(CaptureStreamError* error) override {
        if (thread_.joinable() || stopped_) {
            if (error) *error = streamError(CaptureStreamCode::attemptToStartStreamState, "stream already started");
            return false;
        }
        if (region_.width < 1 || region_.height < 1 || !isUsableStreamConfiguration(configuration_)) {
            if (error) *error = streamError(CaptureStreamCode::invalidParameter, "bad capture size or interval");
            return false;
        }
        CaptureStreamError failure;
        if (!open(&failure)) {
            if (error) *error = failure;
            close();
            return false;
        }
        thread_ = std::thread([this] {
            nameThisThread("orvane.capture");
            run();
        });
        return true;
    }

    void stop() override {
        markStopped();
        if (stopFd_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(stopFd_, &one, sizeof one);
        }
        mailbox_->close();
        if (thread_.joinable()) thread_.join();
        close();
    }

private:
    // --- set-up and tear-down (start/stop thread, or the capture thread once running) ---

    static void ioErrorExit(Display*, void* self) {
        // The server went away: remember it; the capture loop reports it and leaves. Returning here
        // keeps Xlib from ending the whole process.
        static_cast<X11ScreenStream*>(self)->connectionLost_ = true;
    }

    bool open(CaptureStreamError* error) {
        display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
        if (!display_) {
            *error = streamError(CaptureStreamCode::applicationConnectionInvalid, "cannot open the X display");
            return false;
        }
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stopFd_ < 0) {
            *error = streamError(CaptureStreamCode::failedToStart, "no wake-up descriptor for the capture thread");
            return false;
        }
        XSetIOErrorExitHandler(display_, &X11ScreenStream::ioErrorExit, this);
        XErrorTrap::installHandler();
        root_ = DefaultRootWindow(display_);
        if (!XShmQueryExtension(display_)) {
            *error = streamError(CaptureStreamCode::missingEntitlements, "the X server has no MIT-SHM");
            return false;
        }
        int damageEvent = 0, damageError = 0, fixesEvent = 0, fixesError = 0;
        if (!XDamageQueryExtension(display_, &damageEvent, &damageError) ||
            !XFixesQueryExtension(display_, &fixesEvent, &fixesError)) {
            *error = streamError(CaptureStreamCode::missingEntitlements, "the X server has no XDamage or XFixes");
            return false;
        }
        damageEventBase_ = damageEvent;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_, root_, &attributes)) {
            *error = streamError(CaptureStreamCode::applicationConnectionInvalid, "cannot read the root window");
            return false;
        }
        if (region_.x < 0 || region_.y < 0 || region_.right() > attributes.width ||
            region_.bottom() > attributes.height) {
            *error = streamError(CaptureStreamCode::noCaptureSource, "the display is not on the screen");
            return false;
        }
        visual_ = attributes.visual;
        depth_ = attributes.depth;
        XErrorTrap trap(display_);
        damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
        damageRegion_ = XFixesCreateRegion(display_, nullptr, 0);
        if (trap.finish() != 0) {
            *error = streamError(CaptureStreamCode::failedToStart, "XDamage set-up failed");
            return false;
        }
        const int slots = std::max(3, configuration_.queueDepth);
        for (int i = 0; i < slots; ++i) {
            auto slot = makeSlot(error);
            if (!slot) return false;
            slots_.push_back(std::move(slot));
        }
        return true;
    }

    std::shared_ptr<ShmImage> makeSlot(CaptureStreamError* error) {
        auto slot = std::make_shared<ShmImage>();
        slot->display = display_;
        slot->image = XShmCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, nullptr, &slot->info,
                                      static_cast<unsigned>(region_.width), static_cast<unsigned>(region_.height));
        if (!slot->image || slot->image->bits_per_pixel != 32) {
            *error = streamError(CaptureStreamCode::invalidParameter, "the screen is not 32 bits per pixel");
            return nullptr;
        }
        // The server's rows, plus the slack the encoder's scaler reads past the last one.
        const size_t size = PictureMemory::bytes(slot->image->bytes_per_line, slot->image->height);
        slot->size = size;
        slot->info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (slot->info.shmid < 0) {
            *error = streamError(CaptureStreamCode::failedToStart, "no shared memory for the capture");
            return nullptr;
        }
        slot->info.shmaddr = static_cast<char*>(shmat(slot->info.shmid, nullptr, 0));
        slot->image->data = slot->info.shmaddr;
        slot->info.readOnly = False;
        XErrorTrap trap(display_);
        XShmAttach(display_, &slot->info);
        const int failed = trap.finish();
        // Marked for removal now: it disappears once both we and the server have detached.
        shmctl(slot->info.shmid, IPC_RMID, nullptr);
        if (slot->info.shmaddr == reinterpret_cast<char*>(-1) || failed) {
            *error = streamError(CaptureStreamCode::failedToStart, "the X server cannot attach the capture memory");
            return nullptr;
        }
        return slot;
    }

    void close() {
        std::vector<std::shared_ptr<ShmImage>> slots;
        slots.swap(slots_);
        // Images still held by the consumer keep their segment mapped; the X side goes now.
        for (auto& slot : slots) {
            if (slot->image && display_ && !connectionLost_) XShmDetach(display_, &slot->info);
            if (slot->image) {
                slot->image->data = nullptr;
                XDestroyImage(slot->image);
                slot->image = nullptr;
            }
        }
        if (display_) {
            if (!connectionLost_) {
                if (damage_) XDamageDestroy(display_, damage_);
                if (damageRegion_) XFixesDestroyRegion(display_, damageRegion_);
                XCloseDisplay(display_);
            }
            // After the server went away XCloseDisplay waits forever on Xlib's own lock: the dead
            // connection's memory is left behind instead (once per lost server).
            display_ = nullptr;
        }
        damage_ = 0;
        damageRegion_ = 0;
        if (stopFd_ >= 0) ::close(stopFd_);
        stopFd_ = -1;
    }

    // --- capture thread ---

    // Grabs when the screen changed, as soon as the frame-rate limit allows (GrabSchedule): a change
    // after a quiet spell is taken at once instead of at the next tick of a fixed clock (half a frame
    // interval of latency saved on average). While nothing changes the thread sleeps
    // in poll() on the X connection, waking for the idle report once a second.
    void run() {
        using Clock = std::chrono::steady_clock;
        // The first damage report covers the whole root: drop it; the first frame is captured anyway.
        bool first = true;
        collectDamage();
        double lastDelivery = Uptime::now();
        auto earliest = Clock::now();
        GrabSchedule schedule;
        while (true) {
            ScreenStreamConfiguration configuration;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait_until(guard, earliest, [this] { return stopped_; });
                if (stopped_) return;
                configuration = configuration_;
            }
            const auto interval = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(configuration.minimumFrameInterval));
            if (!first && pendingDirty_.empty() && !awaitDamage(lastDelivery + kIdleReportInterval)) return;

            std::vector<DisplayRect> dirty = collectDamage();
            if (connectionLost_) return reportStop(streamError(CaptureStreamCode::applicationConnectionInvalid,
                                                               "the X connection was lost"));
            if (!first && dirty.empty() && pendingDirty_.empty()) {
                if (Uptime::now() - lastDelivery >= kIdleReportInterval) {
                    deliver(ScreenFrame{ScreenFrameStatus::idle, nullptr, Uptime::now(), std::nullopt});
                    lastDelivery = Uptime::now();
                }
                continue;
            }
            // Grab only once the consumer is done with the previous picture: a picture taken while
            // the encoder is still busy would wait for it in the mailbox, older than the screen by
            // then. Damage meanwhile is taken with the grab.
            if (!mailbox_->waitForConsumer()) return;
            std::shared_ptr<ShmImage> slot = freeSlot();
            if (!slot) {
                pendingDirty_.insert(pendingDirty_.end(), dirty.begin(), dirty.end());
                earliest = Clock::now() + interval;  // every image is still held downstream: try again then
                continue;
            }
            slot->populate();
            const double grabStart = Uptime::now();
            const double next = schedule.grabbed(grabStart, configuration.minimumFrameInterval);
            earliest = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(std::max(0.0, next - grabStart)));
            XErrorTrap trap(display_);
            // The damage is taken in the same round trip as the picture: a change the picture shows is
            // not reported again, which would cost a second encode of the same screen and hold the
            // next change back behind it.
            subtractDamage();
            const Bool ok = XShmGetImage(display_, root_, slot->image, region_.x, region_.y, AllPlanes);
            const int xError = trap.finish();
            if (connectionLost_) return reportStop(streamError(CaptureStreamCode::applicationConnectionInvalid,
                                                               "the X connection was lost"));
            if (!ok || xError != 0) {
                // The rectangle left the screen (the display was switched off or shrunk).
                return reportStop(streamError(CaptureStreamCode::noCaptureSource, "the display left the screen"));
            }
            if (!first) {
                std::vector<DisplayRect> later = fetchDamage();
                dirty.insert(dirty.end(), later.begin(), later.end());
            }
            slot->leased = true;
            auto buffer = std::make_shared<PixelBuffer>();
            buffer->width = configuration.width;
            buffer->height = configuration.height;
            buffer->sourceWidth = region_.width;
            buffer->sourceHeight = region_.height;
            buffer->stride = slot->image->bytes_per_line;
            buffer->data = reinterpret_cast<const uint8_t*>(slot->image->data);
            // The lease ends when the last holder drops the image.
            buffer->storage = std::shared_ptr<const void>(slot.get(), [slot](const void*) { slot->leased = false; });
            dirty.insert(dirty.end(), pendingDirty_.begin(), pendingDirty_.end());
            pendingDirty_.clear();
            ScreenFrame frame{ScreenFrameStatus::complete, std::move(buffer), Uptime::now(), std::nullopt};
            if (!first) frame.dirtyRects = std::move(dirty);
            frame.captureSeconds = Uptime::now() - grabStart;
            first = false;
            deliver(std::move(frame));
            lastDelivery = Uptime::now();
        }
    }

    // Sleeps until the X connection has something to read (a damage report, or the connection
    // breaking), the stream is stopped, or `deadline` (uptime seconds) passes. False when stopped.
    bool awaitDamage(double deadline) {
        if (XEventsQueued(display_, QueuedAfterFlush) > 0 || connectionLost_) return true;
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const double wait = std::max(0.0, deadline - Uptime::now());
        const int ms = static_cast<int>(std::ceil(wait * 1000));
        while (::poll(fds, 2, ms) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> guard(lock_);
        return !stopped_;
    }

    std::shared_ptr<ShmImage> freeSlot() {
        for (auto& slot : slots_) {
            if (!slot->leased.load()) return slot;
        }
        return nullptr;
    }

    // The changed rectangles inside our region since the last call, in region pixels.
    std::vector<DisplayRect> collectDamage() {
        bool damaged = false;
        while (XPending(display_) > 0 && !connectionLost_) {
            XEvent event;
            XNextEvent(display_, &event);
            // A report the server sent before our last subtract is already in the region taken then
            // (and so in the picture grabbed with it): only later ones are news.
            if (event.type == damageEventBase_ + XDamageNotify && event.xany.serial >= subtractSerial_) damaged = true;
        }
        if (!damaged || connectionLost_) return {};
        subtractDamage();
        return fetchDamage();
    }

    // Moves the damage so far into damageRegion_. Not sent until the next request that waits for a
    // reply, so a grab right after it runs on the server straight after the subtract.
    void subtractDamage() {
        subtractSerial_ = NextRequest(display_);
        XDamageSubtract(display_, damage_, None, damageRegion_);
    }

    // The rectangles of damageRegion_ inside our region, in region pixels.
    std::vector<DisplayRect> fetchDamage() {
        std::vector<DisplayRect> out;
        int count = 0;
        XRectangle* rects = XFixesFetchRegion(display_, damageRegion_, &count);
        for (int i = 0; i < count; ++i) {
            const int x0 = std::max<int>(rects[i].x, region_.x);
            const int y0 = std::max<int>(rects[i].y, region_.y);
            const int x1 = std::min<int>(rects[i].x + rects[i].width, region_.right());
            const int y1 = std::min<int>(rects[i].y + rects[i].height, region_.bottom());
            if (x1 > x0 && y1 > y0) out.push_back(DisplayRect{x0 - region_.x, y0 - region_.y, x1 - x0, y1 - y0});
        }
        if (rects) XFree(rects);
        return out;
    }

    void deliver(ScreenFrame frame) { mailbox_->deliver(std::move(frame)); }

    void reportStop(const CaptureStreamError& error) {
        Log::error(kLog, error.description);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopped_) return;
        }
        if (onStop_) onStop_(error);
    }

    std::string displayName_;
    DisplayRect region_;
    DispatchQueuePtr queue_;
    StopHandler onStop_;

    std::shared_ptr<ScreenFrameMailbox> mailbox_;

    std::thread thread_;

    Display* display_ = nullptr;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    int damageEventBase_ = 0;
    Damage damage_ = 0;
    XserverRegion damageRegion_ = 0;
    unsigned long subtractSerial_ = 0;  // request number of the last XDamageSubtract
    std::atomic<bool> connectionLost_{false};
    int stopFd_ = -1;  // eventfd: stop() wakes the capture thread out of poll()
    std::vector<std::shared_ptr<ShmImage>> slots_;
    std::vector<DisplayRect> pendingDirty_;
};

namespace {

class X11ScreenCapturer final : public ScreenCapturer {
public:
    explicit X11ScreenCapturer(std::string displayName) : displayName_(std::move(displayName)) {}

    std::unique_ptr<ScreenStream> makeStream(const DisplayRect& region, const ScreenStreamConfiguration& configuration,
                                             DispatchQueuePtr queue, ScreenStream::FrameHandler onFrame,
                                             ScreenStream::StopHandler onStop) override {
        return std::make_unique<X11ScreenStream>(displayName_, region, configuration, std::move(queue), std::move(onFrame),
                                                 std::move(onStop));
    }

private:
    std::string displayName_;
};

}  // namespace

std::unique_ptr<ScreenCapturer> ScreenCapturer::createX11(std::string displayName) {
    return std::make_unique<X11ScreenCapturer>(std::move(displayName));
}
