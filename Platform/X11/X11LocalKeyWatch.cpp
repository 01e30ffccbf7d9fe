#include "Platform/Desktop/LocalKeyWatch.h"

#include "Platform/Core/Log.h"
#include "Platform/X11/XEventReader.h"
#include "Platform/X11/XTestDevices.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <atomic>

namespace {

constexpr const char* kLogCategory = "LocalKeys";

class X11LocalKeyWatch final : public LocalKeyWatch {
public:
    X11LocalKeyWatch(int opcode, int escape, XTestDevices injected, DispatchQueuePtr queue,
                     std::function<void(const Event&)> onEscape, std::function<void()> onLost)
        : opcode_(opcode),
          escape_(escape),
          injected_(std::move(injected)),
          queue_(std::move(queue)),
          onEscape_(std::move(onEscape)),
          onLost_(std::move(onLost)) {}

    // Reading starts here, once the watch is complete.
    bool start(Display* display) {
        display_ = display;
        reader_ = XEventReader::start(display, [this](XEvent& event) { handle(event); }, [this] { lost(); });
        return reader_ != nullptr;
    }

    bool isEscapeDown() const override { return escapeDown_.load(); }

private:
    void lost() {
        Log::error(kLogCategory, "Connection to the X server lost; the Esc watch stops");
        escapeDown_ = false;
        if (queue_ && onLost_) queue_->async(onLost_);
    }

    // On the reader thread, which owns every Xlib call on the connection.
    void handle(XEvent& event) {
        if (event.type != GenericEvent || event.xcookie.extension != opcode_) return;
        if (!XGetEventData(display_, &event.xcookie)) return;
        const int type = event.xcookie.evtype;
        if (type == XI_HierarchyChanged) {
            // Another client may have added XTEST devices with a new master.
            if (auto devices = XTestDevices::query(display_)) injected_ = std::move(*devices);
        } else if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
            const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
            if (raw->detail == escape_ && !injected_.isInjected(raw->sourceid)) {
                Event e;
                e.down = type == XI_RawKeyPress;
                const bool wasDown = escapeDown_.exchange(e.down);
                e.repeat = e.down && (wasDown || (raw->flags & XIKeyRepeat) != 0);
                if (queue_ && onEscape_) queue_->async([callback = onEscape_, e] { callback(e); });
            }
        }
        XFreeEventData(display_, &event.xcookie);
    }

    Display* display_ = nullptr;
    int opcode_;
    int escape_;
    XTestDevices injected_;
    DispatchQueuePtr queue_;
    std::function<void(const Event&)> onEscape_;
    std::function<void()> onLost_;
    std::atomic<bool> escapeDown_{false};
    std::unique_ptr<XEventReader> reader_;  // last: stopped before the rest goes
};

}  // namespace

std::unique_ptr<LocalKeyWatch> LocalKeyWatch::start(DispatchQueuePtr queue, std::function<void(const Event&)> onEscape,
                                                    std::function<void()> onLost, const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display) return nullptr;
    int opcode = 0, firstEvent = 0, firstError = 0;
    int major = 2, minor = 1;
    auto injected = XTestDevices::query(display);
    const int escape = XKeysymToKeycode(display, XK_Escape);
    if (!XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError) ||
        XIQueryVersion(display, &major, &minor) != Success || !injected || escape == 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawKeyPress);
    XISetMask(mask, XI_RawKeyRelease);
    XIEventMask rawMask{XIAllMasterDevices, int(sizeof(mask)), mask};
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask hierarchyMask{XIAllDevices, int(sizeof(hierarchy)), hierarchy};
    XIEventMask masks[] = {rawMask, hierarchyMask};
    if (XISelectEvents(display, DefaultRootWindow(display), masks, 2) != Success) {
        XCloseDisplay(display);
        return nullptr;
    }
    XSync(display, False);
    auto watch = std::make_unique<X11LocalKeyWatch>(opcode, escape, std::move(*injected), std::move(queue),
                                                    std::move(onEscape), std::move(onLost));
    if (!watch->start(display)) return nullptr;
    return watch;
}
