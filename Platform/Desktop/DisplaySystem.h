#pragma once
// DisplaySystem: the one owner of the X displays for the whole process. Capture, output recovery and the
// host display code all ask it which displays exist, where they sit and who they are; nobody else talks
// RandR or parses EDID. A display is a connected RandR output driving a CRTC, or our own virtual display
// (a RandR 1.5 monitor named "ORVANE-…", or a spare output we gave a mode).
//
// Sizes are pixels (X has no points). Positions are global: relative to the main display, which sits at
// (0,0) as arrangement code expects; the root window cannot hold negative positions, so the backend
// translates between the two (rootBounds carries root-window pixels for capture and input). Every operation may be called from any thread:
// the backend serialises its X requests behind one lock and never calls out while holding it.
// Change notifications are delivered on the queue each observer names.
//
// Owned by whoever creates it (the agent's display layer, the watchdog's output driver); tests use the
// simulation in Platform/Fake/FakeDisplaySystem.h.

#include "Platform/Core/DispatchQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using DisplayID = uint32_t;

// Vendor and model numbers reported for our own virtual display. Everything that asks "is this ours?"
// compares this pair, so the rule is the same for displays we created and ones a crashed run left behind.
inline constexpr uint32_t kOwnDisplayVendor = 7761;   // 0x1E51
inline constexpr uint32_t kOwnDisplayModel = 17238;   // 0x4356
// Name prefix of our virtual displays in the server (monitor or output name).
inline constexpr const char* kOwnDisplayNamePrefix = "ORVANE-";

struct DisplayRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool operator==(const DisplayRect&) const = default;
};

struct DisplayMode {
    uint32_t id = 0;            // RandR mode XID (a synthetic id for a monitor-only virtual display)
    int width = 0;              // pixels
    int height = 0;
    double refreshHz = 0;
    bool preferred = false;     // the output lists it as preferred

    bool operator==(const DisplayMode&) const = default;
};

// RandR rotation bits (RR_Rotate_0 = 1, _90 = 2, _180 = 4, _270 = 8, RR_Reflect_X = 16, _Y = 32).
inline constexpr uint16_t kRotationNormal = 1;

struct DisplayDescription {
    DisplayID id = 0;              // RandR output XID, or the monitor's name atom for a monitor-only display
    std::string connector;         // "DP-1", "eDP-1", "DUMMY3", "screen", "ORVANE-…"
    std::string screenName;        // the server's monitor name for it, which toolkits give their screen:
                                   // the output's own name ("DUMMY3" also for our display on a spare
                                   // output), or the monitor's name for a monitor-only display
    bool active = false;           // driving a CRTC (or, for a monitor, declared); off outputs are listed by
                                   // connectedDisplays() only
    DisplayRect bounds;            // global coordinates: the main display's origin is (0,0), others may be
                                   // negative (left of or above it); empty while not active
    DisplayRect rootBounds;        // the same rectangle in root-window pixels (never negative): what
                                   // capture and input injection address
    int pixelWidth = 0;            // current mode, 0 when there is none
    int pixelHeight = 0;
    double refreshHz = 0;
    uint16_t rotation = kRotationNormal;
    bool main = false;             // RandR primary, or the display at (0,0) when no primary is set
    bool mirrored = false;         // shares its picture with another active display (same CRTC or same origin)
    bool builtIn = false;          // eDP / LVDS / DSI connector
    bool physical = false;         // connected, not ours, not a driver's virtual output
    uint32_t vendor = 0;           // EDID manufacturer id (big-endian packed letters), 0 without EDID
    uint32_t model = 0;            // EDID product code, 0 without EDID
    uint32_t serial = 0;           // EDID serial number, 0 without EDID
    std::string uuid;              // lower-case canonical UUID text, stable across runs and reconfigurations
    std::string productName;       // EDID monitor name, or the name our virtual display was created with
    int widthMillimeters = 0;
    int heightMillimeters = 0;

    bool hasOwnIdentity() const { return vendor == kOwnDisplayVendor && model == kOwnDisplayModel; }
};

// What switching an output back on needs: taken while it is on, kept by the recovery journal across
// process and server restarts (the mode is found again by id, else by size and refresh).
struct OutputState {
    DisplayID id = 0;
    std::string connector;
    std::string uuid;
    int x = 0;
    int y = 0;
    uint32_t modeID = 0;
    int modeWidth = 0;
    int modeHeight = 0;
    double refreshHz = 0;
    uint16_t rotation = kRotationNormal;
    bool main = false;

    bool operator==(const OutputState&) const = default;
};

// What a failed operation tells its caller to do.
enum class DisplayFault {
    unavailable,     // no X connection or no RandR 1.5: give up on the feature
    unknownDisplay,  // an id is not (or no longer) a display here: list again, then decide
    invalidRequest,  // cannot be expressed: no free CRTC, mode not offered, size past the server's limit
    refused,         // the server answered with an X error (code()); everything was rolled back
};

class [[nodiscard]] DisplayStatus {
public:
    static DisplayStatus success() { return DisplayStatus(); }
    static DisplayStatus failure(DisplayFault fault, int code = 0, std::string detail = {})
    {
        DisplayStatus s;
        s.ok_ = false;
        s.fault_ = fault;
        s.code_ = code;
        s.detail_ = std::move(detail);
        return s;
    }

    bool ok() const { return ok_; }
    DisplayFault fault() const { return fault_; }
    int code() const { return code_; }                 // X error code for `refused`, else 0
    const std::string& detail() const { return detail_; }

private:
    bool ok_ = true;
    DisplayFault fault_ = DisplayFault::unavailable;
    int code_ = 0;
    std::string detail_;
};

// One arrangement change, applied as a whole by DisplaySystem::apply: all of it or none of it.
// Steps run in the order they were added. Positions are global; afterwards the arrangement is shifted so
// its top-left corner is the root window's origin, and the framebuffer is resized to hold it.
class DisplayConfiguration {
public:
    enum class Kind { moveOrigin, setMode, disable, enable, setMain };
    struct Step {
        Kind kind;
        DisplayID id = 0;
        int x = 0;
        int y = 0;
        uint32_t modeID = 0;
        OutputState state;   // enable only
    };

    DisplayConfiguration& moveOrigin(DisplayID id, int x, int y)
    {
        steps_.push_back(Step{Kind::moveOrigin, id, x, y, 0, {}});
        return *this;
    }
    DisplayConfiguration& setMode(DisplayID id, uint32_t modeID)
    {
        steps_.push_back(Step{Kind::setMode, id, 0, 0, modeID, {}});
        return *this;
    }
    // Switches the output off (its CRTC is released). Take outputState() first to bring it back.
    DisplayConfiguration& disable(DisplayID id)
    {
        steps_.push_back(Step{Kind::disable, id, 0, 0, 0, {}});
        return *this;
    }
    // Switches an output on at the recorded mode, rotation and position; restores primary when recorded.
    DisplayConfiguration& enable(const OutputState& state)
    {
        steps_.push_back(Step{Kind::enable, state.id, state.x, state.y, state.modeID, state});
        return *this;
    }
    DisplayConfiguration& setMain(DisplayID id)
    {
        steps_.push_back(Step{Kind::setMain, id, 0, 0, 0, {}});
        return *this;
    }

    const std::vector<Step>& steps() const { return steps_; }
    bool empty() const { return steps_.empty(); }

private:
    std::vector<Step> steps_;
};

struct VirtualDisplaySpec {
    // A further mode the display offers besides its own size and rate.
    struct Mode {
        int pixelWidth = 0;
        int pixelHeight = 0;
        double refreshHz = 0;
        bool operator==(const Mode&) const = default;
    };

    int pixelWidth = 1920;
    int pixelHeight = 1080;
    double refreshHz = 60;
    std::string name;              // user-visible name (already localised); reported as productName
    uint32_t serial = 0;           // reported as the display's serial; part of its UUID
    int widthMillimeters = 0;      // 0: derived at 96 dpi
    int heightMillimeters = 0;
    // Offered where the server lets a display have several modes (a spare output), so a later size in
    // this list is a mode switch of the same display (apply setMode) rather than a new display. Where it
    // does not (a monitor-only display), modes() lists the display's own size alone.
    std::vector<Mode> modes;
};

struct DisplayChangeEvent {
    enum class Kind { screen, output, crtc, monitors };
    Kind kind = Kind::screen;
    DisplayID id = 0;              // the output for `output`, else 0
};

// Keeps an observation alive; destroying it stops delivery (a block already posted finds it gone).
class DisplayObservation {
public:
    explicit DisplayObservation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ~DisplayObservation()
    {
        if (cancel_) cancel_();
    }
    DisplayObservation(const DisplayObservation&) = delete;
    DisplayObservation& operator=(const DisplayObservation&) = delete;

private:
    std::function<void()> cancel_;
};

class DisplaySystem {
public:
    virtual ~DisplaySystem() = default;

    // The displays that are on, in a stable order (RandR output order, our virtual displays last).
    // nullopt when the server cannot be asked (connection lost).
    virtual std::optional<std::vector<DisplayDescription>> activeDisplays() = 0;
    // Every connected output, on or off, plus our virtual displays.
    virtual std::optional<std::vector<DisplayDescription>> connectedDisplays() = 0;
    // One display, active or connected; nullopt when unknown.
    virtual std::optional<DisplayDescription> display(DisplayID id) = 0;
    bool isActive(DisplayID id)
    {
        auto d = display(id);
        return d && d->active;
    }

    // The modes the output offers, in the server's order; empty for an unknown id.
    virtual std::vector<DisplayMode> modes(DisplayID id) = 0;

    // The state to record before switching an active output off; nullopt when it is not active.
    virtual std::optional<OutputState> outputState(DisplayID id) = 0;

    // Applies the change under a server grab; on any failure restores what it had changed and returns it.
    virtual DisplayStatus apply(const DisplayConfiguration& configuration) = 0;

    // Creates our own virtual display to the right of every display, at the top edge. Returns its id.
    virtual std::optional<DisplayID> createVirtualDisplay(const VirtualDisplaySpec& request) = 0;
    // Removes a virtual display this object created and gives its room back. unknownDisplay otherwise.
    virtual DisplayStatus destroyVirtualDisplay(DisplayID id) = 0;
    // Removes our virtual displays that a run which has ended left in the server: X keeps a monitor and
    // its framebuffer room when the process that made it crashes or is killed. Only displays named with
    // kOwnDisplayNamePrefix whose creating connection is gone are touched; this object's own and those of
    // any process still running stay, and no other monitor or output changes. Their room is given back as
    // destroyVirtualDisplay does. Returns the server names removed (empty: none were left); nullopt when
    // the server cannot be asked or refused the change (then nothing was removed).
    virtual std::optional<std::vector<std::string>> removeLeftoverVirtualDisplays() = 0;

    // True once the connection to the server is gone for good (the server ended or was restarted):
    // nothing this object does can succeed again, and a new one must be created to reach the server.
    [[nodiscard]] virtual bool connectionLost() const { return false; }

    // Reconfiguration notifications, delivered on `queue` until the observation is destroyed.
    [[nodiscard]] virtual std::unique_ptr<DisplayObservation> observe(
        DispatchQueuePtr queue, std::function<void(const DisplayChangeEvent&)> handler) = 0;

    // The RandR backend on the X display `displayName` ($DISPLAY when empty). nullptr when the server
    // cannot be reached or lacks RandR 1.5. Virtual displays it created are removed when it is destroyed.
    static std::unique_ptr<DisplaySystem> create(const std::string& displayName = {});
};
