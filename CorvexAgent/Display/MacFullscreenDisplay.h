#pragma once
// MacFullscreenDisplay: the full-screen display lease. A viewer showing the remote desktop in a
// full-screen window asks for a captured display of that window's shape; one session at a time leases
// the display it captures and it gets that shape: it already fits, or it is switched to a native mode
// of the requested aspect ratio. The switch is recorded in the settings before it is made, so that a
// crash is undone at the next launch; ending the lease puts the original mode back.
//
// Queue: the main queue only; completions are called there. One shared instance, installed by the
// shell with the display system; the host sessions apply, check and end leases by their owner id,
// the shell ends any lease at quit and runs the crash recovery at launch.

#include "CorvexKit/DisplayMessages.h"
#include "Platform/X11/DisplaySystem.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class UserDefaults;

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

    struct Environment {
        std::shared_ptr<DisplaySystem> displays;
        UserDefaults* defaults = nullptr;  // nullptr: UserDefaults::standard()
        std::function<std::optional<DisplayID>()> currentID;
        std::function<bool(DisplayID)> isSelectable;
        std::function<bool(DisplayID)> isOwnedVirtual;
    };
    // DisplayTarget's queries over `displays`, the standard settings.
    static Environment systemEnvironment(std::shared_ptr<DisplaySystem> displays);

    explicit MacFullscreenDisplay(Environment environment);

    // The shell's instance (installed at launch); before that, one without displays, which leases nothing.
    static MacFullscreenDisplay& shared();
    static void install(Environment environment);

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
        bool active = false;
    };

    UserDefaults& defaults() const;
    std::optional<DisplayDescription> describe(DisplayID id) const;
    std::optional<std::array<uint32_t, 4>> identity(DisplayID id) const;
    std::optional<DisplayMode> currentMode(DisplayID id) const;
    std::vector<DisplayID> onlineDisplays() const;
    bool fits(DisplayID id, const VirtualDisplayRequest& request) const;
    bool originalStillConnected(const Lease& lease) const;
    void writeRecovery(const NativeModeRecovery& record);

    Environment environment_;
    std::unique_ptr<Lease> lease_;
};
