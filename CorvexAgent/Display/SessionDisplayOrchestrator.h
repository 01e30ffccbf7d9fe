#pragma once
// SessionDisplayOrchestrator: the single owner of the host's display state for host sessions. It holds
// the session virtual display (create, resize, remove, mode confirmation), begins and ends a session's
// display life cycle (virtual display made main at the start; outputs, arrangement and windows put back
// at the end), keeps the curtain and the physical-output switch-off in step with the session, reports
// the curtain status to the session, and runs the launch-time recovery after an unclean exit.
//
// Main queue only: the host session's display hooks arrive there, and every delayed step is a
// cancellable main-queue work item held here. One per process, created by the shell's host wiring and
// kept for the life of the process. The output switch-off, the curtain and the session are reached only
// through the hook tables below, which their owners fill in; an absent hook means "not available"
// (outputs count as on, the curtain as off).

#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexKit/DisplayMessages.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class SessionDisplayArrangement;
class VirtualDisplayHandle;
class VirtualDisplayShim;
class WindowRescue;

class SessionDisplayOrchestrator : public std::enable_shared_from_this<SessionDisplayOrchestrator> {
public:
    static constexpr double kRemoveAfterSessionDelay = 3.0;
    static constexpr double kMutationRetryDelay = 1.0;
    static constexpr double kLaunchRecoveryRetryDelay = 1.0;
    static constexpr double kRefreshDelay = 0.7;
    // After the screens change in a session, windows are brought inside our display once they and the
    // window manager have settled.
    static constexpr double kWindowFitDelay = 1.0;
    static constexpr double kModeCheckInterval = 0.1;
    static constexpr int kModeChecks = 8;
    // What the host can serve: our display's long edge in pixels at most this (software capture and
    // encode of larger desktops cannot keep up), and 60 Hz unless the viewer asks for more (up to 120).
    static constexpr int kMaxLongEdge = 2560;
    static constexpr double kDefaultRefreshRate = 60;
    static constexpr double kMaxRefreshRate = 120;
    // The default size without a physical display to copy.
    static constexpr int kFallbackPixelWidth = 1920;
    static constexpr int kFallbackPixelHeight = 1080;

    // The physical-output switch-off and its privacy logic, owned elsewhere.
    struct Privacy {
        std::function<bool()> restore;                                   // true: the outputs are on
        std::function<void(bool keepingVirtual, bool captureLayout)> beginSession;
        std::function<void(bool requested, std::optional<DisplayID> virtualID)> update;
        std::function<bool()> outputDisconnected;
        std::function<void()> clearFrameOwner;                           // frame owner and frame display
        std::function<void()> captureOriginalLayoutIfEmpty;              // physical layout before ours joins
        // False where the screens must not be blanked (no local way back): no curtain, no switch-off,
        // and a viewer asking is told they stay uncovered. Empty: they may be.
        std::function<bool()> canBlankScreens;
    };
    // The curtain panels over the physical displays, owned elsewhere.
    struct Curtain {
        std::function<void(std::optional<DisplayID> excluding, const std::string& viewerName)> show;
        std::function<void()> hide;
        std::function<PhysicalCurtainStatus()> status;
    };
    // The current host session, reached through its own operations.
    struct Session {
        std::function<std::string()> currentPeerName;
        std::function<void(PhysicalCurtainStatus status, bool outputOff)> reportCurtainStatus;
    };
    // Launch recovery of physical outputs switched off by an earlier run.
    struct OutputRecovery {
        std::function<bool()> pending;          // a helper runs or a journal is left
        std::function<bool()> restoreOutputs;   // true when the outputs are back
        // A display mode a crashed full-screen lease left switched; run once the outputs are back.
        std::function<void()> recoverFullscreenMode;
    };
    // A process outside the agent that takes our virtual display away and puts the arrangement and the
    // main display back should the agent die while the display exists (the output helper's guard).
    struct DisplayGuard {
        std::function<void()> noteLayout;          // the physical layout now, before our display joins
        std::function<void(DisplayID)> start;      // our display exists: guard it
        std::function<void()> release;             // we removed it ourselves
    };
    // What the panel shows; `changed` is called after each write.
    struct PanelState {
        bool connected = false;
        std::optional<std::string> controllerName;
        bool virtualDisplayOn = false;
    };

    struct Environment {
        DispatchQueuePtr mainQueue;
        std::shared_ptr<DisplaySystem> displays;
        std::shared_ptr<VirtualDisplayShim> shim;
        std::shared_ptr<SessionDisplayArrangement> arrangement;
        std::shared_ptr<WindowRescue> rescue;
        std::string displayName;                               // the virtual display's (localised) name
        std::function<bool()> disconnectLocalDisplays;         // the user's setting
        std::function<void()> invalidatePrewarm;               // capture's prepared content is stale
        std::function<void()> prewarm;                         // prepare capture content again
        std::function<void(const PanelState&)> panelChanged;
        std::function<int()> viewerFrameRate;                  // the current viewer's frame-rate wish, 0 none
        Privacy privacy;
        Curtain curtain;
        Session session;
        OutputRecovery outputs;
        DisplayGuard guard;
    };

    static std::shared_ptr<SessionDisplayOrchestrator> create(Environment environment);
    ~SessionDisplayOrchestrator();

    // --- the host session's display hooks ------------------------------------------------------------
    bool applyRequest(const VirtualDisplayRequest& request);
    void enableAuto();
    void setSessionActive(bool active, bool managesDisplay);

    // --- the session display life cycle --------------------------------------------------------------
    void sessionDidBegin();
    void sessionDidEnd();
    void syncCurtain();
    void reportCurtainStatus();
    // The screens changed (the shell's display observation, main queue): with the curtain wished and
    // the outputs to be switched off, the decision runs again for the new set of screens; and windows
    // that now reach past the edges of our display (it got smaller, or the outputs beside it went off)
    // are brought back inside it, where the viewer can reach them.
    void screensChanged();
    // Launch: once the physical outputs are back, removes virtual displays a crashed run left, then
    // recovers a switched full-screen mode and the recorded arrangement.
    void recoverDisplayStateOnLaunch();

    // --- the virtual display ---------------------------------------------------------------------------
    // The size a request resolves to once held to what the host can serve: a display (point-sized for
    // HiDPI) of at most kMaxLongEdge pixels on its long edge, the aspect kept.
    static VirtualDisplayRequest::Configuration affordableConfiguration(int64_t pixelWidth, int64_t pixelHeight,
                                                                        bool hiDPI);
    // The size of a display made without a requested size (the automatic display, the local switch, a
    // request without a size): the largest physical display's, else 1920 x 1080, held as above.
    VirtualDisplayRequest::Configuration defaultConfiguration() const;
    // 60 Hz, or the viewer's frame rate up to 120 Hz when it asks for more.
    double refreshRate() const;
    // True when the recorded virtual display id changed (created, re-created or gone) or the display
    // switched to the new size in place.
    bool enableVirtualDisplay(int pixelWidth, int pixelHeight, bool hiDPI, bool selectRequestedMode,
                              bool sessionPreparesCapture);
    void disableVirtualDisplay();
    // The local user's own switch: a display of theirs that sessions neither resize nor remove.
    void setLocalVirtualDisplay(bool on);
    // Quit, in the shell's order: markTerminating (no more blanking or display changes), the pending
    // work cancelled, restoreOutputs until the outputs are back, then restoreArrangementOnTermination
    // (the virtual display goes, the arrangement is restored at once, stranded windows rescued).
    // prepareForQuit runs all of it at once.
    void markTerminating();
    void cancelPendingVirtualMutation() { cancel(pendingVirtualMutation_); }
    void cancelRestoreMainWork() { cancel(restoreMainWork_); }
    bool restoreOutputs();
    void hideCurtain();
    void restoreArrangementOnTermination();
    void prepareForQuit();

    // --- state -----------------------------------------------------------------------------------------
    bool managesSessionDisplay() const { return managesSessionDisplay_; }
    bool curtainRequested() const { return curtainRequested_; }
    bool awaitingLaunchRecovery() const { return awaitingLaunchRecovery_; }
    bool hasVirtualDisplay() const { return virtualDisplayHandle_ != nullptr; }
    std::optional<VirtualDisplayRequest::Configuration> virtualDisplayConfig() const { return virtualDisplayConfig_; }
    const PanelState& panelState() const { return panel_; }
    bool hasPendingVirtualMutation() const { return pendingVirtualMutation_ != nullptr; }

private:
    explicit SessionDisplayOrchestrator(Environment environment);

    void retryVirtualMutation(std::function<void()> action);
    // Switches our display to a mode of the new size it already offers; false when it offers none or
    // the server refuses (the caller rebuilds it then).
    bool switchInPlace(const VirtualDisplayRequest::Configuration& config, bool selectRequestedMode,
                       bool sessionPreparesCapture);
    void recordRequestedMode(DisplayID id, const VirtualDisplayRequest::Configuration& config);
    // Takes away our virtual displays that ended runs left in the server (never one of this process).
    void removeLeftoverVirtualDisplays();
    void selectSessionDisplayMode(DisplayID displayID, const DisplayTarget::SessionVirtualDisplayMode& mode);
    void modeCheck(DisplayID displayID, DisplayTarget::SessionVirtualDisplayMode mode,
                   std::shared_ptr<VirtualDisplayHandle> handle, int check, bool switched);
    void refreshCaptureAfterDisplayChange(bool sessionPreparesCapture);
    void scheduleWindowFit();
    bool privacyRestore();
    bool outputDisconnected() const;
    bool canBlankScreens() const;
    void clearFrameOwner();
    void cancel(WorkItemPtr& work);
    void publishPanel();
    void releaseGuard();
    // Runs fn on the main queue after `seconds` while this object lives.
    WorkItemPtr later(double seconds, std::function<void(SessionDisplayOrchestrator&)> fn);

    Environment env_;
    std::shared_ptr<VirtualDisplayHandle> virtualDisplayHandle_;
    std::optional<VirtualDisplayRequest::Configuration> virtualDisplayConfig_;
    bool managesSessionDisplay_ = false;
    bool curtainRequested_ = false;
    bool awaitingLaunchRecovery_ = false;
    bool terminating_ = false;
    WorkItemPtr pendingVirtualMutation_;
    WorkItemPtr restoreMainWork_;
    WorkItemPtr launchRecoveryWork_;
    WorkItemPtr windowFitWork_;
    PanelState panel_;
};
