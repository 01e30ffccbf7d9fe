#pragma once
// SessionDisplayArrangement: moves the host's displays around our session virtual display and puts
// them back. When a session uses the virtual display it takes one snapshot of the physical arrangement,
// makes the virtual display the main display in one configuration change, and keeps a crash record
// ("display-session.json") so the next launch can put the arrangement back after an unclean exit. When
// the virtual display goes it restores the physical arrangement once the server has settled, checks the
// result three seconds later, repeats the restore once if something rearranged it, and hands stranded
// windows to window rescue.
//
// Main queue only; the display system's change notifications are delivered there too. One per process,
// owned by the session display orchestration. Sizes and positions are display-system pixels throughout.

#include "CorvexKit/DisplayLayoutMath.h"
#include "CorvexKit/DisplayLayoutRect.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class WindowRescue;

class SessionDisplayArrangement {
public:
    // Layout positions are compared with this tolerance everywhere.
    static constexpr int32_t kPositionTolerance = 4;
    static constexpr double kRestoreDelay = 0.7;        // after the virtual display went away
    static constexpr double kRestoreSettleDelay = 0.25; // after the last reconfiguration while pending
    static constexpr double kVerifyDelay = 3.0;
    static constexpr const char* kRecordFileName = "display-session.json";

    struct Environment {
        std::shared_ptr<DisplaySystem> displays;
        DispatchQueuePtr mainQueue;
        std::optional<std::string> recordPath;   // none: no crash record is kept
        std::shared_ptr<WindowRescue> rescue;    // may be null
    };

    // <application data>/<bundle identifier>/display-session.json; none without a data folder.
    static std::optional<std::string> defaultRecordPath();

    struct ActiveDisplay {
        DisplayID id = 0;
        std::string identity;
        bool isOwnVirtual = false;  // our vendor/model pair, whichever process made it
    };
    struct PhysicalLayout {
        DisplayArrangement rects;
        std::map<std::string, DisplayID> idMap;
    };

    // Queries over the display system, shared with window rescue.
    static std::vector<DisplayLayoutMath::DisplayIdentityInput> displayInputs(DisplaySystem* displays);
    static std::vector<ActiveDisplay> activeDisplays(DisplaySystem* displays);
    // The active displays that are not our own virtual ones, in global coordinates.
    static PhysicalLayout capturePhysical(DisplaySystem* displays);
    // The identity of an active display, else "id:" and the id.
    static std::string identityKey(DisplaySystem* displays, DisplayID id);

    explicit SessionDisplayArrangement(Environment environment);
    ~SessionDisplayArrangement();
    SessionDisplayArrangement(const SessionDisplayArrangement&) = delete;
    SessionDisplayArrangement& operator=(const SessionDisplayArrangement&) = delete;

    // Takes the snapshot of the physical arrangement once per restore cycle (the argument is ignored:
    // the snapshot never contains our displays).
    void capturePhysicalSnapshot(std::optional<DisplayID> excluding = std::nullopt);
    void makeVirtualMain(DisplayID virtualID);
    // A virtual display is coming (again): ends or suspends the restore cycle in flight.
    void cancelPendingRestore();
    // Our virtual display is about to be destroyed for good / to be re-created at another size.
    void noteTeardown(std::optional<DisplayID> virtualID);
    void noteRebuild(std::optional<DisplayID> virtualID);
    void noteRebuildFailed();
    void scheduleRestoreAfterVirtualDisplayTeardown();
    void restoreSnapshotIfNeeded();
    // Quit: restores at once; `destroyVirtual` removes our display and clears the recorded virtual id.
    void restoreOnTermination(std::optional<DisplayID> virtualID, const std::function<void()>& destroyVirtual);
    // Launch: applies the crash record of an interrupted session, if any.
    void recoverSessionRecord();
    std::string identityKey(DisplayID id) const { return identityKey(env_.displays.get(), id); }

    // Read-only view for the owner's status and for tests.
    struct State {
        std::optional<DisplayArrangement> snapshot;
        bool sessionPermitsLayoutChanges = false;
        bool userChangedMain = false;
        bool virtualMadeMain = false;
        std::optional<DisplayArrangement> lastAppliedPhysical;
        std::optional<DisplayArrangement> rebuildBaseline;
        std::optional<DisplayArrangement> preTeardownPhysical;
        std::optional<DisplayID> dyingVirtualID;
        bool awaitingRestore = false;
        std::optional<DisplayArrangement> appliedRestoreLayout;
        std::optional<DisplayArrangement> restorePreConnect;
        std::optional<DisplayArrangement> restoreBeforeDestroy;
        std::optional<DisplayArrangement> restoreAfterDestroy;
        bool restoreUserChangedMain = false;
        bool restoreVerifyRetryUsed = false;
    };
    const State& state() const { return state_; }

private:
    PhysicalLayout capturePhysical() const { return capturePhysical(env_.displays.get()); }
    bool apply(const DisplayArrangement& layout, std::map<std::string, DisplayID> idByKey);
    bool restoreMatches(const DisplayArrangement& layout) const;
    void noteIfUserChangedMain(std::optional<DisplayID> virtualID);
    void persistSessionRecord();
    void deleteSessionRecord();
    void handleReconfiguration();
    void scheduleRestoreWork(double delay);
    void scheduleVerifyRecheck();
    void performVerifyRecheck();
    void finishRestoreCycle(bool keepRecord);
    void registerReconfiguration();
    void clearRestoreInputs();
    void rescueIfNeeded();
    void clearRescueCandidates();

    Environment env_;
    State state_;
    WorkItemPtr restoreWork_;
    WorkItemPtr verifyWork_;
    std::unique_ptr<DisplayObservation> reconfiguration_;
    std::shared_ptr<TaskSafety> safety_ = TaskSafety::make();
};
