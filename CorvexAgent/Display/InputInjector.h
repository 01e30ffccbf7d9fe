#pragma once
// InputInjector turns a viewer's pointer, scroll, key and text messages and its system gestures into
// synthetic input on this host's X display. One per host session: the session creates it lazily on
// its own queue (the "event queue") and keeps it for the session's life. Every public operation is
// called on that queue.
//
// Besides the event queue it uses:
//  - "corvex.input.ax", its own queue for window-manager work (raising a clicked window, desktop
//    switches), which may wait on the X server and must not hold up the session;
//  - "corvex.input.momentum", its own queue that owns the momentum-scroll timer;
//  - the main queue, where the overview gesture moves the pointer onto the captured display.
// Delayed work holds the injector weakly and does nothing once it is gone.

#include "CorvexAgent/Display/InjectedEvent.h"
#include "CorvexAgent/Display/KeyMap.h"
#include "CorvexKit/InputMessages.h"
#include "Platform/Core/DispatchQueue.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class DisplaySystem;
class EventPoster;
class EventTap;
class WindowList;

// A rectangle of the global display space (root pixels; this platform has no separate point space).
struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool contains(double px, double py) const { return px >= x && py >= y && px < maxX() && py < maxY(); }
    bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

class InputInjector : public std::enable_shared_from_this<InputInjector> {
public:
    using PostEvent = std::function<void(const InjectedEvent&)>;

    struct Environment {
        // Reads the cursor and moves it without an event; required.
        std::shared_ptr<EventPoster> poster;
        // Where events are posted ("the tap"). Empty: an EventTap over `poster`.
        PostEvent tap;
        // Window manager access for the raise after a click and the desktop gestures; may be null
        // (nothing is raised and gestures fall back to their key shortcuts).
        std::shared_ptr<WindowList> windows;
        // Bounds of the display the session captures (the display chosen as the current capture
        // target) while it is active; none otherwise.
        std::function<std::optional<ScreenRect>()> capturedDisplayBounds;
        // Makes the injector's own queues. Empty: DispatchQueue::create.
        std::function<DispatchQueuePtr(std::string)> makeQueue;
        // Empty: MainQueue::get().
        DispatchQueuePtr mainQueue;
        // X has only wheel clicks (one is about three lines in most applications), so scroll
        // distances become clicks at one of two rates:
        //  - wheel steps (no phase): viewers send 10 points per line, one line per notch of their
        //    wheel, and one notch is one click here;
        //  - trackpad distances (a phased gesture, the momentum steps that follow it, and this host's
        //    own momentum): 30 pixels, about three lines, per click, so a swipe scrolls about as far
        //    as it would locally.
        double wheelPointsPerClick = 10;
        double scrollPixelsPerClick = 30;
        // The keys the desktop itself binds to a system gesture's action (GNOME's overview, workspace
        // switches and show-desktop), read when the gesture comes: the gesture then presses exactly
        // those, and nothing when the desktop binds nothing to it. Empty: the window manager
        // (`windows`) performs gestures, or their key shortcuts stand in.
        std::function<std::optional<std::vector<std::string>>(SystemGesture)> gestureKeys;
        // The same for a system shortcut whose action the desktop binds keys to (GNOME's application
        // switcher). Empty: the shortcut's stand-in keys (Alt+Tab).
        std::function<std::optional<std::vector<std::string>>(KeyMap::SystemShortcut)> shortcutKeys;
        // Locks the desktop session (the desktop's own lock); true when it did, false when the desktop
        // has no lock to use. Called on the injector's window-manager queue. Empty: the screen cannot
        // be locked from here.
        std::function<bool()> lockScreen;
        // The process whose windows are never raised (this program's own); 0 = getpid().
        int32_t ownProcessID = 0;
    };

    // The environment of a host session's injector on this desktop, for the process's desktop backend:
    // posting through the GNOME compositor's remote-desktop session, or posting and window queries over
    // their own connections to the named X display ($DISPLAY when empty); the capture target's bounds
    // from `system`. No poster when the desktop cannot be reached.
    [[nodiscard]] static Environment desktopEnvironment(std::shared_ptr<DisplaySystem> system,
                                                        const std::string& displayName = {});
    // The injector over desktopEnvironment(). Without a usable desktop it still exists and posts nothing.
    [[nodiscard]] static std::shared_ptr<InputInjector> createForDesktop(DispatchQueuePtr eventQueue,
                                                                        std::shared_ptr<DisplaySystem> system,
                                                                        const std::string& displayName = {});

    // The usual `capturedDisplayBounds`: the bounds of the display chosen as the capture target
    // (DisplayTarget's current display) while it is active in `system`.
    [[nodiscard]] static std::function<std::optional<ScreenRect>()> boundsOfCaptureTarget(
        std::shared_ptr<DisplaySystem> system);

    // `postMouse` receives every pointer event; empty means the tap.
    [[nodiscard]] static std::shared_ptr<InputInjector> create(DispatchQueuePtr eventQueue, Environment environment,
                                                               PostEvent postMouse = {});
    ~InputInjector();
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // Pointer. `bounds` = the captured display's bounds, or none when no captured display is active.
    void handle(const PointerEvent& pointer, std::optional<ScreenRect> bounds);
    void releasePointerIfHeld();
    // The cursor relative to the captured display (0...1 per axis), none when it is elsewhere.
    [[nodiscard]] std::optional<ScreenPoint> currentNormalizedPosition();

    // Scroll with phases, residuals, the gesture watchdog and momentum.
    void handle(const ScrollEvent& scroll);

    // Text: typed as it is without modifiers, else the first character pressed as a shortcut. A
    // long text is typed in slices, one per turn of the event queue, so the session's other work
    // (heartbeats) runs in between. Keys, clicks and shortcuts that come after it wait, in order,
    // until it is all typed (and so does everything after them), without holding up the queue.
    void handle(const TextInput& text);
    // One key press and release with modifiers.
    void shortcut(uint16_t keyCode, KeyModifiers modifiers);
    // For a viewer whose command key is its Super key: Command (flag and keys) lands on the Super
    // keys and only Control on the Control keys. Otherwise Command is Control too.
    void setCommandIsSuper(bool commandIsSuper);
    // What the desktop could not do with the viewer's input.
    enum class Shortfall {
        textLeftOut,     // a typed text held characters the desktop cannot type; the rest was typed
        gestureUnbound,  // a system gesture had no action bound on the desktop and did nothing
        shortcutUnbound, // a system shortcut (lock, search, app switching) had no action on the desktop
    };
    // Called on the event queue each time one happens; replaces the previous observer.
    void setShortfallObserver(std::function<void(Shortfall)> observer);
    // Opens the desktop's overview on the captured display; `unbound` is told when the desktop binds
    // no keys to it.
    void openMissionControl(Shortfall unbound = Shortfall::gestureUnbound);

    // The session's own key posting: one key event with the injector's source, remembered in
    // `heldKeys` until released.
    void postKey(const KeyEvent& key);
    // The session's close: a key-up for every key still held, and every modifier let go.
    void releaseHeldKeys();
    // The session's system gestures.
    void perform(SystemGesture gesture);

    // Whether part of a text is still waiting to be typed.
    [[nodiscard]] bool typingText() const { return textOffset_ < pendingText_.size(); }
    [[nodiscard]] const std::set<uint16_t>& heldKeys() const { return heldKeys_; }
    [[nodiscard]] std::optional<ScreenPoint> lastInjected() const { return lastInjected_; }
    [[nodiscard]] bool leftButtonDown() const { return leftButtonDown_; }

    static constexpr double multiClickInterval = 0.4;
    static constexpr double scrollWatchdogDelay = 0.7;
    static constexpr double momentumInterval = 0.016;
    static constexpr double momentumStartSpeed = 80;
    static constexpr double momentumStopSpeed = 20;
    // Phase-less steps that come this soon after a gesture's last event (and after each other) are
    // the viewer's own momentum for it, measured in trackpad pixels, not wheel steps.
    static constexpr double gestureMomentumGap = 0.3;
    static constexpr double raiseTopMargin = 30;
    // Longest text one message may type, in code points; each one costs a keyboard remap.
    static constexpr size_t maxTextCodePoints = 4096;
    // Most code points typed in one turn of the event queue (about 6 ms of key events); a slice is
    // shorter when its characters need more spare keycodes than one keymap change gives.
    static constexpr size_t textSliceCodePoints = 256;
    // Text of several messages waiting to be typed, at most; a message beyond it is dropped.
    static constexpr size_t maxPendingTextCodePoints = 16 * maxTextCodePoints;
    // Most input kept waiting for a text to be typed; more is dropped (pointer moves are merged).
    static constexpr size_t maxInputAfterText = 4096;
    // Typing idle this long gives the spare keycodes their empty mapping back.
    static constexpr double keyboardRestoreDelay = 1.0;

private:
    struct Momentum;

    InputInjector(DispatchQueuePtr eventQueue, Environment environment, PostEvent postMouse);

    void postPointer(InjectedEvent::Type type, double x, double y, int64_t clickState, uint64_t flags);
    static void raiseWindowIfNeeded(const std::shared_ptr<WindowList>& windows, int32_t ownPID, ScreenPoint point,
                                    ScreenRect bounds);

    // Scroll.
    void armScrollWatchdog(bool active);
    void scrollWatchdogFired();
    void startMomentum(double vx, double vy);
    void cancelMomentum();  // on momentumQueue_
    void momentumTick(const std::shared_ptr<Momentum>& run);
    void postScroll(double clicksX, double clicksY, bool flushOnly, int scrollPhase,
                    std::optional<KeyModifiers> modifiers, bool postWhenZero);

    // Keys.
    void postKeyEvent(uint16_t keyCode, bool down, uint64_t flags, bool setsModifiers);
    void scheduleKeyboardRestore();
    void typeNextSlice();
    void scheduleSlice(double delay);
    // Keeps `action` to run once the text before it is typed, and answers true, when a text is
    // being typed and `waitsForText`, or when other input is already waiting for one.
    bool waitForText(std::function<void()> action, bool waitsForText, bool pointerMove = false);
    void runInputAfterText();
    void desktopGesture(SystemGesture gesture);
    void pressGestureKeys(SystemGesture gesture, Shortfall unbound = Shortfall::gestureUnbound);
    void pressDesktopKeys(std::optional<std::vector<std::string>> keys, const std::string& what, Shortfall unbound);
    void tellShortfall(Shortfall shortfall);
    void perform(KeyMap::SystemShortcut shortcut);
    void openOverview(uint16_t fallbackKeyCode);

    DispatchQueuePtr eventQueue_;
    Environment env_;
    PostEvent postMouse_;
    std::function<void(Shortfall)> shortfallObserver_;
    std::shared_ptr<EventTap> ownTap_;
    DispatchQueuePtr axQueue_;
    DispatchQueuePtr momentumQueue_;

    // Event queue state.
    bool leftButtonDown_ = false;
    std::set<uint16_t> heldKeys_;
    double lastClickTime_ = 0;
    int64_t clickCount_ = 1;
    std::optional<ScreenPoint> lastInjected_;
    // Scroll not yet posted, in (fractional) clicks.
    double scrollResidualX_ = 0;
    double scrollResidualY_ = 0;
    // Until when a phase-less step counts as trackpad momentum (event-queue clock).
    double trackpadUntil_ = -1;
    WorkItemPtr scrollPhaseWatchdog_;
    bool scrollGestureActive_ = false;
    WorkItemPtr keyboardRestore_;
    // Text not yet typed: pendingText_ from textOffset_ on.
    std::u32string pendingText_;
    size_t textOffset_ = 0;
    bool sliceScheduled_ = false;
    WorkItemPtr delayedSlice_;  // a slice waiting for its spare keys
    uint64_t sliceWait_ = 0;    // counts those waits
    struct WaitingInput {
        std::function<void()> run;
        bool pointerMove = false;
    };
    std::deque<WaitingInput> afterText_;  // input that came while a text was being typed
    bool runningAfterText_ = false;

    // Momentum queue state.
    std::shared_ptr<Momentum> momentumTimer_;
};
