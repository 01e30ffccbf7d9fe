#pragma once
// HostDisplayPrivacy: keeps the host's physical screens private while a viewer works on our own
// virtual display. It decides whether the physical outputs may be switched off (through the helper),
// switches them off, and brings them back, retrying every second until they are. Once switching off
// failed or was given up in a session, the curtain is used instead until the next session begins.
// The outputs go off only while the local Esc watch runs: holding Esc for a second brings them back
// and ends the session as ended by the host.
//
// Queue: the main queue only. Owned by the shell for the life of the process; the session display
// orchestration calls it and re-runs its curtain decision from `changed`. The retry and the Esc
// callbacks hold it weakly.

#include "CorvexAgent/Display/LocalEscapeMonitor.h"
#include "DisplayOutputRecovery/DisplayEntry.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class AgentSession;
class DisplayOutputSession;

class HostDisplayPrivacy : public std::enable_shared_from_this<HostDisplayPrivacy> {
public:
    using Layout = std::map<std::string, OutputPoint>;

    // What the controller asks of the rest of the program. systemEnvironment() binds the real ones.
    struct Environment {
        DispatchQueuePtr mainQueue;
        std::shared_ptr<LocalEscapeMonitor> escape;
        // The switch-off client (DisplayOutputSession::shared() in the program).
        std::function<bool(uint32_t virtualID, const Layout& originalLayout)> disableOutputs;
        std::function<bool()> restoreOutputs;
        // A helper is tracked, or its journal is pending.
        std::function<bool()> outputBusy;
        std::function<Layout()> physicalLayoutSnapshot;
        std::function<std::optional<DisplayID>()> currentID;
        std::function<std::optional<DisplayID>()> virtualID;
        std::function<bool(DisplayID)> isOwnedVirtual;
        std::function<std::optional<DisplayDescription>(DisplayID)> display;
        std::function<std::shared_ptr<AgentSession>()> currentSession;
        // Closes a session as ended by the host.
        std::function<void(const std::shared_ptr<AgentSession>&)> endSession;
    };
    static Environment systemEnvironment(std::shared_ptr<DisplayOutputSession> output,
                                         std::shared_ptr<DisplaySystem> displays,
                                         std::function<std::shared_ptr<AgentSession>()> currentSession,
                                         std::function<void(const std::shared_ptr<AgentSession>&)> endSession);

    static std::shared_ptr<HostDisplayPrivacy> create(Environment environment);
    // The shell's instance, for the orchestration and the quit handling; nullptr until installed.
    static std::shared_ptr<HostDisplayPrivacy> shared();
    static void setShared(std::shared_ptr<HostDisplayPrivacy> privacy);

    static constexpr double kRetrySeconds = 1.0;

    // A host session became active. Without a virtual display yet, the layout snapshot is taken now when
    // the host allows disconnecting displays (captureLayout), else emptied; with one, the earlier stays.
    void beginSession(bool keepingVirtual, bool captureLayout);
    // The session sent a frame captured from `display`.
    void didSendFrame(DisplayID display, const std::shared_ptr<AgentSession>& owner);
    // Capture of the virtual display failed for that session.
    void lostCapture(const std::shared_ptr<AgentSession>& session);
    // The decision: switch off when `requested` and every condition holds, else restore.
    void update(bool requested, std::optional<DisplayID> virtualID);
    // Brings the outputs back. True when nothing is, or remains, switched off.
    [[nodiscard]] bool restore();

    // The screens may be blanked at all (outputs off or the curtain): only where the local Esc watch can
    // run, so a local user always has a way back.
    bool canBlankScreens() const { return environment_.escape && environment_.escape->canWatch(); }
    // Read and set by the orchestration.
    bool outputDisconnected() const { return outputDisconnected_; }
    bool useCurtainForSession() const { return useCurtainForSession_; }
    bool restorePending() const { return recoveryRetry_ != nullptr; }
    const Layout& originalLayout() const { return originalLayout_; }
    void setOriginalLayout(Layout layout) { originalLayout_ = std::move(layout); }
    // Takes the physical layout now unless one is kept: called before our virtual display joins it.
    void captureOriginalLayoutIfEmpty();
    // The physical layout as it stands now (empty when it cannot be recorded).
    Layout physicalLayoutSnapshot() const
    {
        return environment_.physicalLayoutSnapshot ? environment_.physicalLayoutSnapshot() : Layout{};
    }
    void clearFrameOwner();
    std::function<void()> changed;

private:
    explicit HostDisplayPrivacy(Environment environment);
    void installEscapeCallbacks();
    bool mayDisconnect(std::optional<DisplayID> virtualID) const;
    void escapeHeld();
    void escapeLost();
    void notifyChanged();

    Environment environment_;
    Layout originalLayout_;
    std::weak_ptr<AgentSession> frameOwner_;
    std::optional<DisplayID> frameDisplay_;
    bool useCurtainForSession_ = false;
    WorkItemPtr recoveryRetry_;
    bool outputDisconnected_ = false;
};
