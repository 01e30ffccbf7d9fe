// Pointer-shape and front-application watchers: each reads its source once at start, then acts on
// the changes its announcement source reports. Both on their queue.

#include "CorvexAgent/Host/DesktopWatchers.h"

#include <array>
#include <utility>

std::string CursorShapeWatcher::shapeForCursorName(std::string_view cursorName) {
    // Names of the X cursor font and of the cursor themes (CSS names) for the same shapes.
    static const std::array<std::pair<std::string_view, std::string_view>, 36> table{{
        {"xterm", "iBeam"},           {"text", "iBeam"},
        {"ibeam", "iBeam"},           {"vertical-text", "iBeam"},
        {"hand1", "pointingHand"},    {"hand2", "pointingHand"},
        {"pointer", "pointingHand"},  {"pointing_hand", "pointingHand"},
        {"grab", "openHand"},         {"openhand", "openHand"},
        {"grabbing", "openHand"},     {"closedhand", "openHand"},
        {"sb_h_double_arrow", "resizeLeftRight"}, {"h_double_arrow", "resizeLeftRight"},
        {"ew-resize", "resizeLeftRight"},         {"col-resize", "resizeLeftRight"},
        {"e-resize", "resizeLeftRight"},          {"w-resize", "resizeLeftRight"},
        {"left_side", "resizeLeftRight"},         {"right_side", "resizeLeftRight"},
        {"sb_v_double_arrow", "resizeUpDown"},    {"v_double_arrow", "resizeUpDown"},
        {"ns-resize", "resizeUpDown"},            {"row-resize", "resizeUpDown"},
        {"n-resize", "resizeUpDown"},             {"s-resize", "resizeUpDown"},
        {"top_side", "resizeUpDown"},             {"bottom_side", "resizeUpDown"},
        {"crosshair", "crosshair"},   {"cross", "crosshair"},
        {"tcross", "crosshair"},      {"cross_reverse", "crosshair"},
        {"diamond_cross", "crosshair"}, {"left_ptr", "arrow"},
        {"default", "arrow"},         {"arrow", "arrow"},
    }};
    for (const auto& [name, shape] : table) {
        if (name == cursorName) return std::string(shape);
    }
    return "arrow";
}

std::shared_ptr<CursorShapeWatcher> CursorShapeWatcher::start(DispatchQueuePtr queue,
                                                              std::function<std::optional<std::string>()> cursorName,
                                                              const ChangeSource& changes,
                                                              std::function<void(const std::string&)> onChange) {
    std::shared_ptr<CursorShapeWatcher> watcher(new CursorShapeWatcher());
    watcher->queue_ = std::move(queue);
    watcher->cursorName_ = std::move(cursorName);
    watcher->onChange_ = std::move(onChange);
    std::weak_ptr<CursorShapeWatcher> weak = watcher;
    if (changes) {
        watcher->changes_ = changes([weak](const std::string& name) {
            if (auto self = weak.lock()) self->cursorChanged(name);
        });
    }
    watcher->queue_->async([weak] {
        if (auto self = weak.lock()) self->sample();
    });
    return watcher;
}

void CursorShapeWatcher::sample() {
    if (stopped_ || !cursorName_) return;
    const auto name = cursorName_();
    if (!name) return;  // no pointer image to read now
    cursorChanged(*name);
}

void CursorShapeWatcher::cursorChanged(const std::string& cursorName) {
    if (stopped_) return;
    const std::string shape = shapeForCursorName(cursorName);
    if (shape == lastShape_) return;
    lastShape_ = shape;
    if (onChange_) onChange_(shape);
}

std::shared_ptr<FrontAppWatcher> FrontAppWatcher::start(DispatchQueuePtr queue,
                                                        std::function<std::optional<FrontApplication>()> frontApplication,
                                                        const ActivationSource& activations,
                                                        std::function<void(const FrontApplication&)> onChange) {
    std::shared_ptr<FrontAppWatcher> watcher(new FrontAppWatcher());
    watcher->queue_ = std::move(queue);
    watcher->frontApplication_ = std::move(frontApplication);
    watcher->onChange_ = std::move(onChange);
    std::weak_ptr<FrontAppWatcher> weak = watcher;
    if (activations) {
        watcher->activations_ = activations([weak] {
            if (auto self = weak.lock()) self->sample();
        });
    }
    watcher->queue_->async([weak] {
        if (auto self = weak.lock()) self->sample();
    });
    return watcher;
}

void FrontAppWatcher::sample() {
    if (stopped_ || !frontApplication_) return;
    // Nothing in front (the desktop itself): nothing to report.
    if (auto front = frontApplication_(); front && onChange_) onChange_(*front);
}
