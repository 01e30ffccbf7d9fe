#pragma once
// VirtualDisplayShim: creates and removes our own virtual display through the display system (on X a
// RandR monitor over framebuffer room of its own). It settles the size, the physical size reported to
// applications, the mode list and a serial number that stays the same across launches where it can, so
// the desktop keeps treating "our display" as the same screen from one run to the next.
//
// Main queue only. One instance per process (it keeps which serial this process has already used);
// the session display life cycle owns it and lends it to the full-screen lease. A display lives as long
// as the handle create() hands out: dropping the last reference removes it.

#include "Platform/Desktop/DisplaySystem.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class UserDefaults;

struct VirtualDisplayModeSpec {
    int width = 0;    // points
    int height = 0;
    double refreshHz = 0;

    bool operator==(const VirtualDisplayModeSpec&) const = default;
};

// The size a request resolves to and what the display offers.
struct VirtualDisplayPlan {
    int pixelWidth = 0;     // the requested size, clamped and cut to the scale's multiple
    int pixelHeight = 0;
    bool hiDPI = false;
    int pointWidth = 0;     // half the pixels for HiDPI: the size the display is made at on X
    int pointHeight = 0;
    double widthMillimeters = 0;
    double heightMillimeters = 0;
    std::vector<VirtualDisplayModeSpec> modes;
};

// The owning reference to one created display. Destroying it removes the display.
class VirtualDisplayHandle {
public:
    VirtualDisplayHandle(std::shared_ptr<DisplaySystem> displays, DisplayID id, uint32_t serial, VirtualDisplayPlan plan);
    ~VirtualDisplayHandle();
    VirtualDisplayHandle(const VirtualDisplayHandle&) = delete;
    VirtualDisplayHandle& operator=(const VirtualDisplayHandle&) = delete;

    DisplayID id() const { return id_; }
    uint32_t serial() const { return serial_; }
    const VirtualDisplayPlan& plan() const { return plan_; }

private:
    std::shared_ptr<DisplaySystem> displays_;
    DisplayID id_;
    uint32_t serial_;
    VirtualDisplayPlan plan_;
};

class VirtualDisplayShim {
public:
    struct Environment {
        std::shared_ptr<DisplaySystem> displays;     // null: the feature is unavailable
        UserDefaults* defaults = nullptr;            // where the preferred serial is kept
        std::function<uint32_t()> wallClockSeconds;  // seconds since the epoch, 32-bit
        std::function<uint32_t()> processID;
        std::function<uint64_t()> bootTime;          // seconds since the epoch of this boot; 0 unknown
        std::function<void(const std::string&)> diagnostics;  // one line each (standard error in the app)
    };

    // User defaults that keep the serial across launches and mark it used for the current boot.
    static constexpr const char* kSerialKey = "corvex.virtualDisplaySerial";
    static constexpr const char* kSerialBootKey = "corvex.virtualDisplaySerialBoot";

    // The process's clock, pid, /proc/stat boot time, standard error and the standard user defaults.
    static Environment systemEnvironment(std::shared_ptr<DisplaySystem> displays);

    explicit VirtualDisplayShim(Environment environment);

    // Creates a display for a request of width × height pixels named `name`, exactly that size after
    // plan(); hiDPI 2 or more asks for two pixels per point, and X, which has no scale per display,
    // gets the point size (half of each side). Its other modes go with it. A size below the standard ones the server refuses is made at the
    // nearest standard size instead. Returns its id and puts the owning handle into `outDisplay`; returns 0 and leaves
    // `outDisplay` null on failure.
    DisplayID create(uint32_t width, uint32_t height, uint32_t hiDPI, const std::string& name,
                     std::shared_ptr<VirtualDisplayHandle>& outDisplay, double refreshRate);
    // Releases the handle (the display goes when no other reference is left). A null handle is ignored.
    static void destroy(std::shared_ptr<VirtualDisplayHandle>& handle);

    // Pure: the clamped size, physical size and mode list for a request.
    static VirtualDisplayPlan plan(uint32_t width, uint32_t height, uint32_t hiDPI, double refreshRate);

    uint32_t preferredSerial() const { return preferredSerial_; }
    bool preferredSerialBurned() const { return preferredSerialBurned_; }

private:
    DisplayID createPlanned(VirtualDisplayPlan plan, const std::string& name,
                            std::shared_ptr<VirtualDisplayHandle>& outDisplay, double refreshRate);
    void loadPreferredSerial();
    uint32_t fallbackSerial();
    void say(const std::string& line) const;

    Environment env_;
    uint32_t preferredSerial_ = 0;     // 0: not loaded yet
    bool preferredSerialBurned_ = false;
    uint32_t counter_ = 0;             // fallback serials handed out
};
