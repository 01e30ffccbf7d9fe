#pragma once
// The decisions of the session window's input view: where a point lies on the remote desktop, when a
// left press starts and ends on the remote (also for hosts without separate button events, and for
// releases outside the window), move coalescing, scroll phases, the keys the remote believes held
// and the ⌘ shortcuts that go to the remote instead of the local window. ViewerInputView feeds it
// Qt's events already translated (points in view coordinates, y down; Mac key codes; KeyModifiers)
// and it sends ControlMessages to the session.
//
// Main thread only. Owned (shared) by the input view; its timers (the move flush and the press
// sampler) run on the main queue and hold it weakly. It holds the session weakly.

#include "CorvexKit/ControlMessage.h"
#include "CorvexAgent/Viewer/ViewerSession.h"
#include "Platform/Core/DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct ViewPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ViewPoint&) const = default;
};

struct ViewRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    bool operator==(const ViewRect&) const = default;
};

// One wheel or trackpad event, as the platform reports it.
struct ScrollInput {
    enum class Phase { none, began, changed, ended, cancelled, momentum };
    double dx = 0;  // horizontal delta: points when precise, wheel lines otherwise
    double dy = 0;
    bool precise = false;  // trackpad pixel deltas (no line scaling)
    Phase phase = Phase::none;
    KeyModifiers modifiers;
};

class InputCapture : public std::enable_shared_from_this<InputCapture> {
public:
    struct Dependencies {
        DispatchQueuePtr mainQueue;  // timers, and the clock of move coalescing and press samples
        std::function<bool()> leftButtonIsDown;  // the physical left button, wherever the pointer is
        // Pointer location in view coordinates (none without a window) and the current modifiers,
        // read by the press sampler.
        std::function<std::optional<ViewPoint>()> pointerLocation;
        std::function<KeyModifiers()> currentModifiers;
        // Watch left-button releases anywhere in the application while a press is tracked.
        std::function<void(bool on)> releaseMonitor;
    };

    static std::shared_ptr<InputCapture> create(Dependencies dependencies);
    ~InputCapture();

    // Settable by the window.
    void setSession(std::weak_ptr<ViewerInputSession> session) { session_ = std::move(session); }
    void setBounds(double width, double height) { bounds_ = {0, 0, width, height}; }
    double remoteAspect = 16.0 / 9.0;
    bool forwardsKeyEquivalents = true;
    std::function<void(ViewPoint)> onMouseActivity;
    // Called when whether the window should hold the keyboard may have changed: forwarding switched,
    // the session's phase changed or input was cleared (see wantsKeyboard).
    std::function<void()> onKeyboardWantChanged;

    void setForwardsKeyEquivalents(bool on);
    // The session changed its phase.
    void sessionChanged();
    // Whether the window, while it is active, should hold the whole keyboard so that the desktop's own
    // shortcuts (Super+D and the like) reach the remote: forwarding is on and the session is connected.
    bool wantsKeyboard() const { return forwardsKeyEquivalents && connectedSession() != nullptr; }

    // The aspect-fitted rectangle of the remote desktop in the view, and a point in it as 0…1.
    ViewRect videoRect() const;
    std::optional<ViewPoint> normalized(ViewPoint point, bool clamp) const;

    // Pointer.
    void mouseMoved(ViewPoint point, KeyModifiers flags);
    void mouseDragged(ViewPoint point, KeyModifiers flags);
    void mouseExited();
    void mouseDown(ViewPoint point, KeyModifiers flags, int clickCount);
    void mouseUp(std::optional<ViewPoint> point, KeyModifiers flags);
    // A left release seen by the release monitor outside this view's window.
    void releasedElsewhere(KeyModifiers flags);
    void rightMouseDown(ViewPoint point, KeyModifiers flags);
    void scrollWheel(const ScrollInput& input);
    // One tick of the press sampler (public for the tests' sake; the sampler calls it).
    void samplePress();
    bool isTrackingPress() const { return sampler_ != nullptr; }

    // Keys. Each returns whether the event was taken (false: the window's standard handling decides).
    bool keyDown(uint16_t keyCode, KeyModifiers modifiers);
    bool keyUp(uint16_t keyCode, KeyModifiers modifiers);
    // A modifier key went down or up; `after` is the modifier state including this change.
    // Command and Control presses wait: the window's own shortcuts are made of them, and a combination
    // that acts here must leave nothing on the remote (a lone Super press opens the overview of many
    // desktops). A waiting press goes to the remote just before the next key, press or scroll that
    // does, or as a tap when it is released alone; never when its combination acted here.
    bool modifierKey(uint16_t keyCode, bool isDown, KeyModifiers after);
    // Caps Lock was pressed: the lock toggles; the remote sees a press when it locks and a release
    // when it unlocks.
    bool capsLockPressed(KeyModifiers modifiers);
    // The keyboard's real lock state, read when the window gains the keyboard (the lock may have
    // changed while another window had it, or been on before the window opened).
    void setCapsLocked(bool locked) { capsLocked_ = locked; }
    // Whether a key press with these modifiers goes to the remote as a shortcut rather than to the
    // window's own shortcuts: connected, forwarding on, ⌘ held, and not ⌃⌘F (full screen stays local).
    bool takesShortcut(uint16_t keyCode, KeyModifiers modifiers) const;
    // Whether a key press is the window's own full-screen shortcut (⌃⌘F), which never reaches the
    // remote. A true answer also swallows the key's next release, whatever modifiers are still held
    // by then. The view asks before the window's shortcuts act (they eat the press) and again on a
    // press that reaches it.
    bool staysLocal(uint16_t keyCode, KeyModifiers modifiers);
    // The key's press went to one of the window's own shortcuts (forwarding off, or not a ⌘ key): the
    // remote never sees it, so its release is swallowed too, and so are the waiting modifiers of the
    // combination (see modifierKey).
    void pressedLocally(uint16_t keyCode);
    // The desktop took a key press while the waiting modifiers were held (its own shortcut grabbed the
    // keyboard): their combination acted here and none of its keys reach the remote.
    void desktopTookKey() { combinationActedHere(); }
    // A taken shortcut: the remote gets its press and release at once; the local release is swallowed.
    void shortcutDown(uint16_t keyCode, KeyModifiers modifiers);
    // Composed text from an input method.
    bool text(const std::string& text);

    // Ends any press (the remote gets its leftUp) and releases every held key on the remote.
    void clearInputState();

    const std::set<uint16_t>& heldKeyCodes() const { return heldKeyCodes_; }

    static constexpr double kMoveInterval = 0.004;
    static constexpr double kSampleInterval = 1.0 / 60.0;
    static constexpr double kLegacyDragSlop = 3.0;
    static constexpr uint16_t kCapsLockCode = 57;
    static constexpr uint16_t kFullScreenKeyCode = 3;  // F

private:
    explicit InputCapture(Dependencies dependencies);

    std::shared_ptr<ViewerInputSession> connectedSession() const;
    void sendMove(ViewPoint normalizedPoint, KeyModifiers flags);
    void flushPendingMove();
    void beginRemotePress(ViewPoint normalizedPoint, KeyModifiers flags, std::optional<int64_t> clickCount);
    void updateDrag(ViewPoint point, KeyModifiers flags, double time);
    void finishRemotePress(std::optional<ViewPoint> normalizedPoint, std::optional<KeyModifiers> flags,
                           bool allowLegacyClick);
    void observePress();
    void scheduleSample();
    void applyReleaseFallback();
    void stopPressObservation();
    void sendKey(uint16_t code, bool down, KeyModifiers modifiers);
    void sendWaitingModifiers();
    // Forgets the waiting presses whose modifier is no longer down: released where this window could
    // not see it (into the desktop's grab), they were never sent and must not be.
    void forgetReleasedWaiting(KeyModifiers now);
    void combinationActedHere();
    // The modifiers a message states: those the remote holds the keys of, or will be pressed for it,
    // never those of a waiting press (held right Alt, AltGr on many layouts, reports no modifier of
    // its own in the toolkit's state, yet the remote must keep it down).
    KeyModifiers remoteModifiers(KeyModifiers local) const;

    struct ReleaseFallback {
        std::optional<ViewPoint> point;
        KeyModifiers flags;
    };

    Dependencies deps_;
    std::weak_ptr<ViewerInputSession> session_;
    ViewRect bounds_;

    std::optional<ViewPoint> pendingDownPoint_;
    std::optional<int64_t> nativeClickCount_;
    std::optional<ViewPoint> lastPressPosition_;
    std::set<uint16_t> heldKeyCodes_;
    std::set<uint16_t> forwardedShortcuts_;
    std::set<uint16_t> localShortcutKeys_;  // pressed as a local shortcut: their release is not sent
    struct WaitingModifier {
        uint16_t code = 0;
        KeyModifiers after;
        bool actedHere = false;  // part of a combination one of the window's shortcuts took
    };
    std::vector<WaitingModifier> waitingModifiers_;  // in the order of their presses
    bool releaseMonitorOn_ = false;
    WorkItemPtr sampler_;
    double lastDragTime_ = 0;
    std::optional<ReleaseFallback> releaseFallback_;
    bool capsLocked_ = false;
    bool scrollGestureActive_ = false;
    std::optional<PointerEvent> pendingMove_;
    WorkItemPtr scheduledMoveFlush_;
    double lastMoveSentAt_ = -1e9;
};
