#pragma once
// The session toolbar's visibility and the window's video size: what the window controller sets
// (pointer activity, resizes) and the toolbar shows (pinned by the user, hovered by the pointer). Also
// the six window-level actions the toolbar calls.
//
// Main thread only. Owned by the session window controller; the toolbar observes it.

#include "CorvexAgent/Viewer/ChangeObservers.h"
#include "CorvexAgent/Viewer/ViewerPrefs.h"

#include <cstdint>
#include <functional>

struct PixelSize {
    double width = 0;
    double height = 0;
    bool operator==(const PixelSize&) const = default;
};

class SessionHUDModel {
public:
    PixelSize viewportPixels() const { return viewportPixels_; }
    bool visible() const { return visible_; }
    bool pinned() const { return pinned_; }
    bool hovering() const { return hovering_; }

    void setViewportPixels(PixelSize size) { set(viewportPixels_, size); }
    void setVisible(bool visible) { set(visible_, visible); }
    void setPinned(bool pinned) { set(pinned_, pinned); }
    void setHovering(bool hovering) { set(hovering_, hovering); }

    // Called after each change of a field.
    int observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }
    void removeObserver(int token) { observers_.remove(token); }

private:
    template <class T>
    void set(T& field, const T& value) {
        if (field == value) return;
        field = value;
        observers_.notify();
    }

    PixelSize viewportPixels_;
    bool visible_ = true;
    bool pinned_ = false;
    bool hovering_ = false;
    ChangeObservers observers_;
};

// Window-level actions of the toolbar, supplied by the window controller.
struct SessionHUDActions {
    std::function<void()> toggleFullScreen;
    std::function<void()> disconnect;
    std::function<void(uint32_t displayID)> selectDisplay;
    std::function<void()> sendFiles;
    std::function<void(bool)> setForwardsKeyEquivalents;
    std::function<void(ViewerSessionMode)> setMode;
};
