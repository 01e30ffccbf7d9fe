#pragma once
// What the application delegate asks of the host's display side at launch, on the panel's display
// switches, at a session's start and end, and when the program quits: the helper and display
// recovery, the local virtual display, the curtain decision, and the restores of termination.
//
// Main thread only. The display side implements it (virtual display, arrangement, output switch-off,
// curtain, full-screen lease, window rescue); this base is the state of a desktop where none of that
// has happened: nothing to recover, outputs always on, no virtual display. Owned by the delegate.

#include <functional>

class ShellDisplayHooks {
public:
    virtual ~ShellDisplayHooks() = default;

    // Launch, in this order, before the listener opens: start the output helper in recovery mode
    // when its journal says outputs may still be off and no helper runs; then restore outputs, mode
    // and arrangement left by an unclean exit (retrying on its own while they cannot be restored).
    virtual void recoverHelperIfPending() {}
    virtual void recoverDisplayStateOnLaunch() {}
    // The display-side hooks of host sessions (virtual-display requests, frames and lost capture,
    // curtain and privacy callbacks, the screen observer, automatic enabling).
    virtual void installHostHooks() {}

    // The panel's switches.
    virtual void setLocalVirtualDisplay(bool) {}
    virtual void syncCurtain() {}
    // A host session became active or ended; `manageDisplay`: it drives the display life cycle.
    virtual void sessionActive(bool /*active*/, bool /*manageDisplay*/) {}
    // Set by the delegate at launch: called whenever the own virtual display appears or goes.
    std::function<void(bool virtualDisplayOn)> virtualDisplayChanged;

    // Termination. markTerminating stops all blanking for good.
    virtual void markTerminating() {}
    // Detaches the output privacy from the session and asks for the physical outputs; true when
    // they are on (or were never switched off).
    virtual bool restoreOutputs() { return true; }
    virtual bool hasVirtualDisplay() const { return false; }
    // The helper holds no lifetime pipe, has accepted the recovery, runs, and a physical display is
    // main again: it will finish restoring without us.
    virtual bool helperHasTakenOver() const { return false; }
    virtual void stopObservingScreens() {}
    virtual void cancelPendingVirtualMutation() {}
    virtual void hideCurtain() {}
    virtual void endFullscreenLease() {}
    virtual void cancelRestoreMainWork() {}
    // With the outputs confirmed back: remember the virtual display's windows, restore the physical
    // arrangement (destroying the virtual display exactly once) and rescue stranded windows, waiting
    // at most one second.
    virtual void restoreArrangementOnTermination() {}
};
