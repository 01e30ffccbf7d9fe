#pragma once
// MacFullscreenDisplay: the full-screen display lease. A viewer showing the remote desktop in a
// full-screen window asks for a captured display of that window's shape; one session at a time leases
// the display it captures and it gets that shape: it already fits, or it is switched to a native mode
// of the requested aspect ratio, or else a virtual display of the requested size is made and the
// display mirrors it. The switch is recorded in the settings before it is made, so that a crash is
// undone at the next launch; ending the lease puts the original mode back, or ends the mirror and
// removes the virtual display.
//
// A mirror on X is a second CRTC (or, without a spare output, the monitor region) showing the same
// root region: our display is moved onto the physical display's origin, and capture follows ours.
//
// Queue: the main queue only; completions are called there. One shared instance, installed by the
// shell with the display system; the host sessions apply, check and end leases by their owner id,
// the shell ends any lease at quit and runs the crash recovery at launch.

#include "CorvexKit/DisplayMessages.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UserDefaults;
class VirtualDisplayHandle;
class VirtualDisplayShim;

// The settings record guarding a native mode switch: {"display", "identity", "original", "applied"}.
struct NativeModeRecovery {
    uint32_t display = 0;
    std::array<uint32_t, 4> identity{};
    int32_t original = 0;
    int32_t applied = 0;

    bool operator==(const NativeModeRecovery&) const = default;

    std::string toJSON() const;
    // Every key required, each of its type; nothing otherwise.
    static std::optional<NativeModeRecovery> fromJSON(std::string_view json);
};

class MacFullscreenDisplay {
public:
    static constexpr const char* kRecoveryKey = "orvane.fullscreen.nativeModeRecovery";
    static constexpr int64_t kMaxWidth = 7680;
    static constexpr int64_t kMaxHeight = 4320;
    static constexpr double kMirrorRefreshRate = 60;
    static constexpr double kMirrorCheckInterval = 0.1;
    static constexpr int kMirrorChecks = 16;

    struct Environment {
        std::shared_ptr<DisplaySystem> displays;
        UserDefaults* defaults = nullptr;  // nullptr: UserDefaults::standard()
        std::function<std::optional<DisplayID>()> currentID;
        std::function<bool(DisplayID)> isSelectable;
        std::function<bool(DisplayID)> isOwnedVirtual;
        // The mirror path: the session display's shim (lent), the main queue its checks run on, and the
        // virtual display's (localised) name. Without a shim or queue, a display without a fitting
        // native mode cannot be leased.
        std::shared_ptr<VirtualDisplayShim> shim;
        DispatchQueuePtr mainQueue;
        std::string mirrorDisplayName;
    };
    // DisplayTarget's queries over `displays`, the standard settings.
    static Environment systemEnvironment(std::shared_ptr<DisplaySystem> displays);

    explicit MacFullscreenDisplay(Environment environment);
    ~MacFullscreenDisplay();

    // The shell's instance (installed at launch); before that, one without displays, which leases nothing.
    static MacFullscreenDisplay& shared();
    static void install(Environment environment);
    // Lends the session display's shim for the mirror path (the shell, once both exist).
    void setVirtualDisplays(std::shared_ptr<VirtualDisplayShim> shim, DispatchQueuePtr mainQueue, std::string name);

    // Gives `owner` a display that fits `request`; completion(true) when the lease is active,
    // completion(false) when the request cannot be met now. Another owner's lease is left alone.
    void apply(const VirtualDisplayRequest& request, const std::string& owner, const std::function<void(bool)>& completion);
    // The owner's lease is in force, its display still connected, and the captured display fits it.
    [[nodiscard]] bool isActive(const std::string& owner);
    // Ends the lease of `owner`, or any lease without an owner; another owner's lease stays.
    void end(const std::optional<std::string>& owner);
    // At launch: a native mode switch left by a crash goes back when the display is unchanged.
    void recoverAfterUncleanExit();

    bool hasLease() const { return lease_ != nullptr; }

    // The native modes that fit `request`, best first: closest width to the target, then the larger
    // pixel width, then the higher refresh rate.
    static std::vector<DisplayMode> rankedModes(const std::vector<DisplayMode>& modes, const VirtualDisplayRequest& request);

private:
    struct Lease {
        std::string owner;
        DisplayID originalID = 0;
        std::array<uint32_t, 4> identity{};
        DisplayMode originalMode;
        VirtualDisplayRequest request;
        std::optional<DisplayMode> appliedMode;
        std::optional<DisplayID> mirrorID;               // the virtual display the original mirrors
        std::shared_ptr<VirtualDisplayHandle> handle;    // owns it
        uint64_t generation = 0;                         // tells a replaced lease from this one
        bool active = false;
    };
    using Completion = std::function<void(bool)>;

    UserDefaults& defaults() const;
    std::optional<DisplayDescription> describe(DisplayID id) const;
    std::optional<std::array<uint32_t, 4>> identity(DisplayID id) const;
    std::optional<DisplayMode> currentMode(DisplayID id) const;
    std::vector<DisplayID> onlineDisplays() const;
    bool fits(DisplayID id, const VirtualDisplayRequest& request) const;
    bool originalStillConnected(const Lease& lease) const;
    void writeRecovery(const NativeModeRecovery& record);
    // Two active displays showing the same root region from the same origin.
    bool mirrors(DisplayID original, DisplayID virtualID) const;
    // Exactly these displays are on, in any order.
    bool onlyActive(std::vector<DisplayID> expected) const;
    // The virtual display path; completes now on failure, else from the mirror checks.
    void startMirror(const std::string& owner, const Completion& completion);
    // The lease of that generation while it is the lease, else null.
    Lease* current(uint64_t generation) const;
    // Each runs on the main queue while that lease is still the lease; otherwise it stops without completing.
    void waitForVirtual(uint64_t generation, int check, Completion completion);
    void mirror(uint64_t generation, Completion completion);
    void verifyMirror(uint64_t generation, int check, Completion completion);
    void later(uint64_t generation, std::function<void(MacFullscreenDisplay&)> step);
    void endMirror(Lease& lease);

    Environment environment_;
    std::unique_ptr<Lease> lease_;
    uint64_t generations_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the queued mirror checks
};
