// DisplaySystem on RandR 1.5. Two connections to the server: one for requests, used by any thread
// behind `mutex_`, and one read only by the event thread, which turns RandR notifications into
// DisplayChangeEvents for the observers.
//
// Our virtual display sits right of everything, in framebuffer room we add. Where the server has a spare
// output (nothing plugged in, a CRTC free for it: the dummy driver's outputs, a driver's VIRTUAL output,
// an unused connector), the display is that output driving a mode of our own named "ORVANE-…": the X
// server keeps the pointer inside the CRTCs whenever they lie side by side, so only a display with a
// CRTC can be reached with the pointer. Without a spare output it is a RandR 1.5 monitor without outputs
// (a named region of the framebuffer), which can be captured but not pointed at while a physical output
// is on. This object owns its virtual displays and removes them when it is destroyed.

#include "Platform/Desktop/DisplaySystem.h"

#include "Platform/Core/Log.h"
#include "Platform/Core/ThreadName.h"
#include "Platform/Desktop/DisplayIdentity.h"
#include "Platform/Desktop/DisplayObserverList.h"
#include "Platform/X11/ModeTimings.h"
#include "Platform/X11/XErrorTrap.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr const char* kCategory = "DisplaySystem";
constexpr double kDotsPerMillimeter = 96.0 / 25.4;  // framebuffer size in mm when we resize it

int millimetersFor(int pixels)
{
    return int(std::lround(pixels / kDotsPerMillimeter));
}
// Output property we set on a spare output when our virtual display takes it (see OutputFacts::formerlyOurs).
constexpr const char* kSpareMarkProperty = "ORVANE_SPARE_OUTPUT";

struct ResourcesFree {
    void operator()(XRRScreenResources* p) const { XRRFreeScreenResources(p); }
};
struct OutputInfoFree {
    void operator()(XRROutputInfo* p) const { XRRFreeOutputInfo(p); }
};
struct CrtcInfoFree {
    void operator()(XRRCrtcInfo* p) const { XRRFreeCrtcInfo(p); }
};

double refreshOf(const XRRModeInfo& m)
{
    if (m.hTotal == 0 || m.vTotal == 0 || m.dotClock == 0) return 0;  // Xvfb's start mode has no timings
    double lines = m.vTotal;
    if (m.modeFlags & RR_DoubleScan) lines *= 2;
    if (m.modeFlags & RR_Interlace) lines /= 2;
    return double(m.dotClock) / (double(m.hTotal) * lines);
}

bool isQuarterTurn(Rotation rotation)
{
    return (rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;
}

struct ModeFacts {
    int width = 0;
    int height = 0;
    double refreshHz = 0;
    std::string name;
};

struct CrtcConfig {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    RRMode mode = None;
    Rotation rotation = RR_Rotate_0;
    std::vector<RROutput> outputs;
    std::vector<RROutput> possible;

    bool sameSetting(const CrtcConfig& o) const
    {
        return x == o.x && y == o.y && mode == o.mode && rotation == o.rotation && outputs == o.outputs;
    }
};

struct OutputFacts {
    RROutput id = None;
    std::string name;
    bool connected = false;
    RRCrtc crtc = None;
    std::vector<RRCrtc> crtcs;
    std::vector<RRMode> modes;
    int preferredCount = 0;
    std::vector<uint8_t> edid;
    // We drove it for a virtual display before, with nothing plugged in. Some drivers (the dummy one)
    // report such an output as connected from then on; it is still spare, and no display of its own.
    bool formerlyOurs = false;

    bool spareAfterUs() const { return connected && crtc == None && formerlyOurs && edid.empty(); }
};

struct MonitorFacts {
    Atom name = None;
    std::string nameText;
    bool primary = false;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int mmWidth = 0;
    int mmHeight = 0;
};

// The server's arrangement as read in one go under the request lock.
struct Snapshot {
    int screenWidth = 0;
    int screenHeight = 0;
    RROutput primaryOutput = None;
    std::map<RRCrtc, CrtcConfig> crtcs;
    std::vector<OutputFacts> outputs;
    std::map<RRMode, ModeFacts> modes;
    std::vector<MonitorFacts> ownMonitors;  // "ORVANE-…" monitors, ours or left by another run

    // The display name of the "ORVANE-…" mode the output is driving (any of the display's modes names
    // it): a virtual display on a spare output (ours or left by another run). Empty for every other output.
    std::string ownModeName(const OutputFacts& o) const
    {
        auto crtc = crtcs.find(o.crtc);
        if (o.crtc == None || crtc == crtcs.end() || crtc->second.mode == None) return {};
        auto mode = modes.find(crtc->second.mode);
        if (mode == modes.end() || !DisplayIdentity::isOwnName(mode->second.name)) return {};
        return DisplayIdentity::ownDisplayName(mode->second.name);
    }
    bool nameInUse(const std::string& name) const
    {
        for (const auto& m : ownMonitors) {
            if (m.nameText == name) return true;
        }
        for (const auto& [id, mode] : modes) {
            if (DisplayIdentity::ownDisplayName(mode.name) == name) return true;
        }
        return false;
    }

    const OutputFacts* output(RROutput id) const
    {
        for (const auto& o : outputs) {
            if (o.id == id) return &o;
        }
        return nullptr;
    }
    const MonitorFacts* monitor(Atom id) const
    {
        for (const auto& m : ownMonitors) {
            if (m.name == id) return &m;
        }
        return nullptr;
    }
};

// Where an output or monitor should be after a configuration; positions in global coordinates while
// the steps run, root coordinates once shifted.
struct PlannedOutput {
    RROutput id = None;
    bool active = false;
    int x = 0;
    int y = 0;
    RRMode mode = None;
    Rotation rotation = RR_Rotate_0;
};

struct Plan {
    std::vector<PlannedOutput> outputs;
    std::vector<MonitorFacts> monitors;
    RROutput primaryOutput = None;
    Atom primaryMonitor = None;

    PlannedOutput* output(RROutput id)
    {
        for (auto& o : outputs) {
            if (o.id == id) return &o;
        }
        return nullptr;
    }
    MonitorFacts* monitor(Atom id)
    {
        for (auto& m : monitors) {
            if (m.name == id) return &m;
        }
        return nullptr;
    }
};

class RandrDisplaySystem final : public DisplaySystem {
public:
    RandrDisplaySystem(Display* requests, Display* events) : dpy_(requests), eventDpy_(events)
    {
        // A server that goes away must not end the program (Xlib's default): note it and answer
        // `unavailable` from then on. Both connections die together.
        XSetIOErrorExitHandler(dpy_, &RandrDisplaySystem::connectionLost, this);
        XSetIOErrorExitHandler(eventDpy_, &RandrDisplaySystem::connectionLost, this);
        root_ = DefaultRootWindow(dpy_);
        edidAtom_ = XInternAtom(dpy_, "EDID", False);
        spareMarkAtom_ = XInternAtom(dpy_, kSpareMarkProperty, False);
        startEventThread();
    }

    ~RandrDisplaySystem() override
    {
        std::vector<DisplayID> owned;
        {
            std::lock_guard lock(mutex_);
            for (const auto& v : virtuals_) owned.push_back(v.id);
        }
        for (DisplayID id : owned) (void)destroyVirtualDisplay(id);
        stopEventThread();
        closeConnection(dpy_);
    }

    bool connectionLost() const override { return lost_.load(); }

    std::optional<std::vector<DisplayDescription>> activeDisplays() override
    {
        std::lock_guard lock(mutex_);
        auto snapshot = recentSnapshot();
        if (!snapshot) return std::nullopt;
        return describeAll(*snapshot, false);
    }

    std::optional<std::vector<DisplayDescription>> connectedDisplays() override
    {
        std::lock_guard lock(mutex_);
        // Outputs that are off are only seen as connected after a probe (the cached state may predate
        // their last hotplug). Probing asks the hardware, so only this rarely used listing does it.
        auto snapshot = readSnapshot(Probe::yes);
        if (!snapshot) return std::nullopt;
        return describeAll(*snapshot, true);
    }

    std::optional<DisplayDescription> display(DisplayID id) override
    {
        std::optional<std::vector<DisplayDescription>> list;
        {
            std::lock_guard lock(mutex_);
            auto snapshot = recentSnapshot();
            if (snapshot) list = describeAll(*snapshot, true);
        }
        if (!list) return std::nullopt;
        for (auto& d : *list) {
            if (d.id == id) return d;
        }
        return std::nullopt;
    }

    std::vector<DisplayMode> modes(DisplayID id) override
    {
        std::lock_guard lock(mutex_);
        auto snapshot = recentSnapshot();
        std::vector<DisplayMode> list;
        if (!snapshot) return list;
        if (const OutputFacts* o = snapshot->output(id)) {
            // Our display on a spare output offers the modes it was made with (its own one preferred).
            if (std::string own = snapshot->ownModeName(*o); !own.empty()) {
                for (RRMode mode : o->modes) {
                    auto f = snapshot->modes.find(mode);
                    if (f == snapshot->modes.end() || DisplayIdentity::ownDisplayName(f->second.name) != own) continue;
                    list.push_back(DisplayMode{uint32_t(mode), f->second.width, f->second.height,
                                               modeRefresh(own, mode, f->second.refreshHz), f->second.name == own});
                }
                return list;
            }
            for (size_t i = 0; i < o->modes.size(); ++i) {
                auto m = snapshot->modes.find(o->modes[i]);
                if (m == snapshot->modes.end()) continue;
                list.push_back(DisplayMode{uint32_t(o->modes[i]), m->second.width, m->second.height,
                                           m->second.refreshHz, int(i) < o->preferredCount});
            }
        } else if (const MonitorFacts* m = snapshot->monitor(id)) {
            list.push_back(DisplayMode{uint32_t(m->name), m->width, m->height, virtualRefresh(m->nameText), true});
        }
        return list;
    }

    std::optional<OutputState> outputState(DisplayID id) override
    {
        std::lock_guard lock(mutex_);
        auto snapshot = recentSnapshot();
        if (!snapshot) return std::nullopt;
        const OutputFacts* o = snapshot->output(id);
        if (!o || o->crtc == None) return std::nullopt;
        const CrtcConfig& crtc = snapshot->crtcs[o->crtc];
        if (crtc.mode == None) return std::nullopt;
        for (const auto& d : describeAll(*snapshot, false)) {
            if (d.id != id) continue;
            OutputState s;
            s.id = id;
            s.connector = d.connector;
            s.uuid = d.uuid;
            s.x = d.bounds.x;
            s.y = d.bounds.y;
            s.modeID = uint32_t(crtc.mode);
            s.modeWidth = snapshot->modes[crtc.mode].width;
            s.modeHeight = snapshot->modes[crtc.mode].height;
            s.refreshHz = snapshot->modes[crtc.mode].refreshHz;
            s.rotation = uint16_t(crtc.rotation);
            s.main = d.main;
            return s;
        }
        return std::nullopt;
    }

    DisplayStatus apply(const DisplayConfiguration& configuration) override
    {
        std::lock_guard lock(mutex_);
        auto snapshot = readSnapshot();
        if (!snapshot) return DisplayStatus::failure(DisplayFault::unavailable);
        Plan plan;
        DisplayStatus planned = makePlan(*snapshot, configuration, plan);
        if (!planned.ok()) return planned;
        return execute(*snapshot, plan);
    }

    std::optional<DisplayID> createVirtualDisplay(const VirtualDisplaySpec& request) override
    {
        if (request.pixelWidth <= 0 || request.pixelHeight <= 0) return std::nullopt;
        std::lock_guard lock(mutex_);
        auto snapshot = readSnapshot();
        if (!snapshot) return std::nullopt;
        std::string name = DisplayIdentity::ownName(request.serial);
        if (snapshot->nameInUse(name)) return std::nullopt;  // that serial is in use: the caller picks another
        const Atom nameAtom = XInternAtom(dpy_, name.c_str(), False);
        if (nameAtom == None) return std::nullopt;
        // Right of everything, top edge: the current arrangement stays where it is.
        int right = 0;
        for (const auto& [id, crtc] : snapshot->crtcs) {
            if (crtc.mode != None) right = std::max(right, crtc.x + crtc.width);
        }
        for (const auto& m : snapshot->ownMonitors) right = std::max(right, m.x + m.width);

        // Held before anything carries the name, so another run's sweep of leftovers never takes it.
        markAlive(nameAtom);
        OwnVirtual made{0, nameAtom, name, request.name, request.refreshHz};
        made.mmWidth = request.widthMillimeters > 0 ? request.widthMillimeters : millimetersFor(request.pixelWidth);
        made.mmHeight = request.heightMillimeters > 0 ? request.heightMillimeters : millimetersFor(request.pixelHeight);
        std::optional<DisplayID> id = createOnSpareOutput(*snapshot, request, right, made);
        if (!id) {
            snapshot = readSnapshot();
            if (snapshot) id = createMonitor(*snapshot, request, right, made);
        }
        if (!id) {
            releaseName(nameAtom);
            return std::nullopt;
        }
        made.id = *id;
        virtuals_.push_back(made);
        Log::info(kCategory, "virtual display " + name + " created, " + std::to_string(request.pixelWidth) + "x" +
                                 std::to_string(request.pixelHeight) + " at x " + std::to_string(right) +
                                 (made.output != None ? ", on a spare output" : ", without an output"));
        return id;
    }

    DisplayStatus destroyVirtualDisplay(DisplayID id) override
    {
        std::lock_guard lock(mutex_);
        auto owned = std::find_if(virtuals_.begin(), virtuals_.end(), [id](const OwnVirtual& v) { return v.id == id; });
        if (owned == virtuals_.end()) return DisplayStatus::failure(DisplayFault::unknownDisplay);
        auto snapshot = readSnapshot();
        if (!snapshot) return DisplayStatus::failure(DisplayFault::unavailable);
        Plan plan = planFromSnapshot(*snapshot);
        bool present = false;
        if (owned->output != None) {
            if (PlannedOutput* out = plan.output(owned->output); out && out->active && owned->modeRates.count(out->mode)) {
                out->active = false;
                present = true;
            }
            if (plan.primaryOutput == owned->output) plan.primaryOutput = None;
        } else {
            present = snapshot->monitor(owned->name) != nullptr;
            std::erase_if(plan.monitors, [&](const MonitorFacts& m) { return m.name == owned->name; });
            if (plan.primaryMonitor == owned->name) plan.primaryMonitor = None;
        }
        DisplayStatus status = execute(*snapshot, plan, Shrink::toContent);
        if (status.ok() || !present) {
            deleteOwnModes(*owned);
            releaseName(owned->name);
            virtuals_.erase(owned);
        }
        return status;
    }

    std::optional<std::vector<std::string>> removeLeftoverVirtualDisplays() override
    {
        std::lock_guard lock(mutex_);
        auto snapshot = readSnapshot();
        if (!snapshot) return std::nullopt;
        Plan plan = planFromSnapshot(*snapshot);
        std::vector<std::string> removed;
        bool primaryRemoved = false;
        for (const auto& m : snapshot->ownMonitors) {
            if (!isLeftover(m.nameText)) continue;
            removed.push_back(m.nameText);
            std::erase_if(plan.monitors, [&](const MonitorFacts& p) { return p.name == m.name; });
            if (plan.primaryMonitor == m.name) plan.primaryMonitor = None;
        }
        for (const auto& o : snapshot->outputs) {
            std::string name = snapshot->ownModeName(o);
            if (name.empty() || !isLeftover(name)) continue;
            removed.push_back(name);
            if (PlannedOutput* out = plan.output(o.id)) out->active = false;
            if (plan.primaryOutput == o.id) {
                plan.primaryOutput = None;
                primaryRemoved = true;
            }
        }
        // Modes of ours that nothing runs for any more, shown or not (a run that died before or after
        // showing one): they go with the displays, or on their own.
        std::vector<RRMode> leftoverModes;
        for (const auto& [mode, facts] : snapshot->modes) {
            if (DisplayIdentity::isOwnName(facts.name) && isLeftover(DisplayIdentity::ownDisplayName(facts.name)))
                leftoverModes.push_back(mode);
        }
        if (removed.empty()) {
            deleteModes(*snapshot, leftoverModes);
            return removed;
        }
        // A leftover that was main may have held the root origin: what stays moves up to it, so no dead
        // framebuffer room is left on the left or top where windows could get lost.
        shiftToRootOrigin(plan);
        // A leftover on a spare output that was the primary took it from a physical output. The output
        // now at the root origin, which the listing counts as main anyway, gets it back, so the desktop
        // does not go on without a primary output after the crash.
        if (primaryRemoved) {
            for (const auto& o : plan.outputs) {
                if (o.active && o.x == 0 && o.y == 0) plan.primaryOutput = o.id;
            }
        }
        DisplayStatus status = execute(*snapshot, plan, Shrink::toContent);
        std::string names;
        for (const auto& n : removed) names += (names.empty() ? "" : ", ") + n;
        if (!status.ok()) {
            Log::error(kCategory, "virtual displays left by an earlier run not removed (" + names + "): " + status.detail());
            return std::nullopt;
        }
        deleteModes(*snapshot, leftoverModes);
        Log::info(kCategory, "removed virtual displays left by an earlier run: " + names);
        return removed;
    }

    std::unique_ptr<DisplayObservation> observe(DispatchQueuePtr queue,
                                                std::function<void(const DisplayChangeEvent&)> handler) override
    {
        return observers_.add(std::move(queue), std::move(handler));
    }

private:
    struct OwnVirtual {
        DisplayID id = 0;        // the output's id on a spare output, else the monitor's name atom
        Atom name = None;        // the display's name; we hold the selection of that name while it lives
        std::string nameText;
        std::string productName;
        double refreshHz = 0;
        int mmWidth = 0;
        int mmHeight = 0;
        RROutput output = None;  // on a spare output: that output and the mode we made for it
        RRMode mode = None;
        std::map<RRMode, double> modeRates{};  // on a spare output: every mode of ours on it (`mode` too), at its rate
    };
    enum class Shrink { keep, toContent };
    enum class Probe { no, yes };

    // Holds the selection named like our display on the request connection, so another process can tell
    // a display whose creator still runs from one a crashed run left behind. Called under mutex_.
    void markAlive(Atom name)
    {
        XErrorTrap trap(dpy_);
        if (livenessWindow_ == None) {
            XSetWindowAttributes attributes{};
            livenessWindow_ = XCreateWindow(dpy_, root_, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &attributes);
        }
        if (livenessWindow_ != None) XSetSelectionOwner(dpy_, name, livenessWindow_, CurrentTime);
        if (int code = trap.finish()) Log::error(kCategory, "cannot mark our virtual display as in use: X error " + std::to_string(code));
    }

    void releaseName(Atom name)
    {
        XSetSelectionOwner(dpy_, name, None, CurrentTime);
        XFlush(dpy_);
    }

    // An "ORVANE-…" display or mode that neither this object nor a running process holds. Under mutex_.
    bool isLeftover(const std::string& name)
    {
        if (ownVirtual(name)) return false;
        // The creator holds the selection of that name for as long as its connection is open; the server
        // drops it when that process ends, however it ended.
        const Atom atom = XInternAtom(dpy_, name.c_str(), True);
        return atom == None || XGetSelectionOwner(dpy_, atom) == None;
    }

    // This object's virtual display of that name; null for one another run made.
    const OwnVirtual* ownVirtual(const std::string& name) const
    {
        auto found = std::find_if(virtuals_.begin(), virtuals_.end(), [&](const OwnVirtual& v) { return v.nameText == name; });
        return found == virtuals_.end() ? nullptr : &*found;
    }

    double virtualRefresh(const std::string& name, double fallback = 60.0) const
    {
        const OwnVirtual* own = ownVirtual(name);
        return own ? own->refreshHz : fallback;  // another run's: the mode's own rate, or 60 Hz (what X paints at)
    }

    // The rate a mode of our display on a spare output was made for (its timings give about that).
    double modeRefresh(const std::string& name, RRMode mode, double measured) const
    {
        const OwnVirtual* own = ownVirtual(name);
        if (!own) return measured;
        auto rate = own->modeRates.find(mode);
        return rate != own->modeRates.end() ? rate->second : measured;
    }

    // --- virtual displays -------------------------------------------------------------------------------

    // An output with nothing plugged in (disconnected, or only reported connected since we drove it) and
    // without a CRTC, that can drive a CRTC nobody uses. A driver's virtual outputs first, then the last
    // listed: the first connectors are the ones people plug monitors into.
    std::optional<RROutput> spareOutput(const Snapshot& s) const
    {
        std::optional<RROutput> chosen;
        bool chosenVirtual = false;
        for (const auto& o : s.outputs) {
            if ((o.connected && !o.spareAfterUs()) || o.crtc != None) continue;
            bool freeCrtc = std::any_of(o.crtcs.begin(), o.crtcs.end(), [&](RRCrtc c) {
                auto crtc = s.crtcs.find(c);
                return crtc != s.crtcs.end() && crtc->second.mode == None && crtc->second.outputs.empty();
            });
            if (!freeCrtc) continue;
            bool isVirtual = DisplayIdentity::isDriverVirtualConnector(o.name);
            if (!chosen || isVirtual || !chosenVirtual) {
                chosen = o.id;
                chosenVirtual = isVirtual;
            }
        }
        return chosen;
    }

    // Our display as a spare output driving a mode of our own. nullopt (and nothing left behind) when
    // there is no spare output or the server or driver refuses it. Under mutex_, name already held.
    std::optional<DisplayID> createOnSpareOutput(const Snapshot& s, const VirtualDisplaySpec& request, int right,
                                                 OwnVirtual& made)
    {
        std::optional<RROutput> output = spareOutput(s);
        if (!output) return std::nullopt;
        const RRMode mode = addOwnMode(*output, made.nameText, request.pixelWidth, request.pixelHeight, request.refreshHz);
        if (mode == None) return std::nullopt;
        {
            XErrorTrap trap(dpy_);
            const unsigned char mark = 1;
            XRRChangeOutputProperty(dpy_, *output, spareMarkAtom_, XA_INTEGER, 8, PropModeReplace, &mark, 1);
            if (int code = trap.finish()) {
                Log::info(kCategory, "spare output not marked as ours (X error " + std::to_string(code) + ")");
                deleteMode(*output, mode);
                return std::nullopt;
            }
        }
        made.output = *output;
        made.mode = mode;
        made.modeRates[mode] = request.refreshHz;
        // Its other modes, so a later size among them is a switch of this display. One the server
        // refuses is left out; the display still offers the rest.
        for (const auto& extra : request.modes) {
            const std::string name = DisplayIdentity::ownModeName(request.serial, extra.pixelWidth, extra.pixelHeight,
                                                                  extra.refreshHz);
            if (const RRMode m = addOwnMode(*output, name, extra.pixelWidth, extra.pixelHeight, extra.refreshHz); m != None)
                made.modeRates[m] = extra.refreshHz;
        }
        auto withMode = readSnapshot();
        DisplayStatus status = DisplayStatus::failure(DisplayFault::unavailable);
        if (withMode) {
            Plan plan = planFromSnapshot(*withMode);
            if (PlannedOutput* out = plan.output(*output)) {
                out->active = true;
                out->x = right;
                out->y = 0;
                out->mode = mode;
                out->rotation = RR_Rotate_0;
                status = execute(*withMode, plan, Shrink::keep);
            }
        }
        if (!status.ok()) {
            // Drivers may refuse to drive a connector with nothing on it: the monitor kind serves then.
            Log::info(kCategory, "spare output not usable for our virtual display: " + status.detail());
            deleteOwnModes(made);
            made.output = None;
            made.mode = None;
            made.modeRates.clear();
            return std::nullopt;
        }
        return DisplayID(*output);
    }

    // Makes a mode of ours named `name` (reduced-blanking timings) and offers it on `output`. None, and
    // nothing left behind, when the server refuses. Under mutex_.
    RRMode addOwnMode(RROutput output, const std::string& name, int width, int height, double refreshHz)
    {
        const ModeTimings t = ModeTimings::reducedBlanking(width, height, refreshHz);
        XErrorTrap trap(dpy_);
        XRRModeInfo* info = XRRAllocModeInfo(name.c_str(), int(name.size()));
        if (!info) return None;
        info->width = unsigned(t.width);
        info->height = unsigned(t.height);
        info->dotClock = t.dotClock;
        info->hSyncStart = unsigned(t.hSyncStart);
        info->hSyncEnd = unsigned(t.hSyncEnd);
        info->hTotal = unsigned(t.hTotal);
        info->vSyncStart = unsigned(t.vSyncStart);
        info->vSyncEnd = unsigned(t.vSyncEnd);
        info->vTotal = unsigned(t.vTotal);
        info->modeFlags = RR_HSyncPositive | RR_VSyncNegative;
        const RRMode mode = XRRCreateMode(dpy_, root_, info);
        XRRFreeModeInfo(info);
        if (mode != None) XRRAddOutputMode(dpy_, output, mode);
        if (int code = trap.finish(); code != 0 || mode == None) {
            Log::info(kCategory, "mode " + name + " refused on a spare output (X error " + std::to_string(code) + ")");
            if (mode != None) deleteMode(output, mode);
            return None;
        }
        return mode;
    }

    void deleteOwnModes(const OwnVirtual& v)
    {
        if (v.output == None) return;
        for (const auto& [mode, rate] : v.modeRates) deleteMode(v.output, mode);
    }

    // Our display as a monitor over framebuffer room, without an output. Under mutex_, name already held.
    std::optional<DisplayID> createMonitor(const Snapshot& s, const VirtualDisplaySpec& request, int right,
                                           const OwnVirtual& made)
    {
        // The id of a monitor-only display is its name atom; atoms and output XIDs are separate number
        // spaces, so refuse the rare name whose atom equals an output's id (the caller picks another serial).
        if (s.output(made.name)) return std::nullopt;
        Plan plan = planFromSnapshot(s);
        MonitorFacts monitor;
        monitor.name = made.name;
        monitor.nameText = made.nameText;
        monitor.x = right;
        monitor.y = 0;
        monitor.width = request.pixelWidth;
        monitor.height = request.pixelHeight;
        monitor.mmWidth = made.mmWidth;
        monitor.mmHeight = made.mmHeight;
        plan.monitors.push_back(monitor);
        DisplayStatus status = execute(s, plan, Shrink::keep);
        if (!status.ok()) {
            Log::error(kCategory, "virtual display " + made.nameText + " not created: " + status.detail());
            return std::nullopt;
        }
        return DisplayID(monitor.name);
    }

    // Takes a mode of ours off the output it was offered on and gives it back to the server.
    void deleteMode(RROutput output, RRMode mode)
    {
        XErrorTrap trap(dpy_);  // an output or mode already gone answers BadValue/BadMatch: nothing to do then
        XRRDeleteOutputMode(dpy_, output, mode);
        XRRDestroyMode(dpy_, mode);
        trap.finish();
        invalidate();
    }

    // Takes modes of ours off every output offering them, then destroys them. Their CRTCs are off by now.
    void deleteModes(const Snapshot& s, const std::vector<RRMode>& modes)
    {
        if (modes.empty()) return;
        XErrorTrap trap(dpy_);
        for (RRMode mode : modes) {
            for (const auto& o : s.outputs) {
                if (std::find(o.modes.begin(), o.modes.end(), mode) != o.modes.end()) XRRDeleteOutputMode(dpy_, o.id, mode);
            }
            XRRDestroyMode(dpy_, mode);
        }
        if (int code = trap.finish()) Log::error(kCategory, "removing our display modes hit X error " + std::to_string(code));
        invalidate();
    }

    // --- reading ---------------------------------------------------------------------------------------

    static void connectionLost(Display*, void* self)
    {
        auto* system = static_cast<RandrDisplaySystem*>(self);
        if (!system->lost_.exchange(true)) Log::error(kCategory, "lost the connection to the display server");
    }

    // The last listing while nothing has changed since, else a fresh one. Called under mutex_. Every
    // change is announced (see eventLoop), so a still arrangement is read from the server once, however
    // often it is asked for.
    std::optional<Snapshot> recentSnapshot()
    {
        if (lost_.load()) return std::nullopt;
        if (cached_ && cachedGeneration_ == generation_.load()) return cached_;
        return readSnapshot();
    }

    // Marks every listing taken so far as out of date. Any thread.
    void invalidate() { generation_.fetch_add(1); }

    // Reads the arrangement from the server (and keeps it for recentSnapshot). Called under mutex_.
    std::optional<Snapshot> readSnapshot(Probe probe = Probe::no)
    {
        if (lost_.load()) return std::nullopt;
        uint64_t generation = generation_.load();
        XErrorTrap trap(dpy_);
        std::unique_ptr<XRRScreenResources, ResourcesFree> res(
            probe == Probe::yes ? XRRGetScreenResources(dpy_, root_) : XRRGetScreenResourcesCurrent(dpy_, root_));
        if (!res) return std::nullopt;
        Snapshot s;
        Window rootReturn = None;
        int gx = 0;
        int gy = 0;
        unsigned int width = 0;
        unsigned int height = 0;
        unsigned int border = 0;
        unsigned int depth = 0;
        XGetGeometry(dpy_, root_, &rootReturn, &gx, &gy, &width, &height, &border, &depth);
        s.screenWidth = int(width);
        s.screenHeight = int(height);
        s.primaryOutput = XRRGetOutputPrimary(dpy_, root_);

        for (int i = 0; i < res->nmode; ++i) {
            const XRRModeInfo& m = res->modes[i];
            s.modes[m.id] = ModeFacts{int(m.width), int(m.height), refreshOf(m),
                                      std::string(m.name ? m.name : "", m.name ? m.nameLength : 0)};
        }
        for (int i = 0; i < res->ncrtc; ++i) {
            std::unique_ptr<XRRCrtcInfo, CrtcInfoFree> info(XRRGetCrtcInfo(dpy_, res.get(), res->crtcs[i]));
            if (!info) continue;
            CrtcConfig c;
            c.x = info->x;
            c.y = info->y;
            c.width = int(info->width);
            c.height = int(info->height);
            c.mode = info->mode;
            c.rotation = info->rotation;
            c.outputs.assign(info->outputs, info->outputs + info->noutput);
            c.possible.assign(info->possible, info->possible + info->npossible);
            s.crtcs[res->crtcs[i]] = std::move(c);
        }
        for (int i = 0; i < res->noutput; ++i) {
            std::unique_ptr<XRROutputInfo, OutputInfoFree> info(XRRGetOutputInfo(dpy_, res.get(), res->outputs[i]));
            if (!info) continue;
            OutputFacts o;
            o.id = res->outputs[i];
            o.name.assign(info->name, size_t(info->nameLen));
            o.connected = info->connection == RR_Connected;
            o.crtc = info->crtc;
            o.crtcs.assign(info->crtcs, info->crtcs + info->ncrtc);
            o.modes.assign(info->modes, info->modes + info->nmode);
            o.preferredCount = info->npreferred;
            if (o.connected || o.crtc != None) o.edid = readEdid(o.id);
            if (o.connected && o.crtc == None) o.formerlyOurs = hasProperty(o.id, spareMarkAtom_);
            s.outputs.push_back(std::move(o));
        }
        int count = 0;
        if (XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root_, False, &count)) {
            for (int i = 0; i < count; ++i) {
                char* text = XGetAtomName(dpy_, monitors[i].name);
                std::string name = text ? text : "";
                if (text) XFree(text);
                if (!DisplayIdentity::isOwnName(name)) continue;
                s.ownMonitors.push_back(MonitorFacts{monitors[i].name, name, monitors[i].primary != 0, monitors[i].x,
                                                     monitors[i].y, monitors[i].width, monitors[i].height,
                                                     monitors[i].mwidth, monitors[i].mheight});
            }
            XRRFreeMonitors(monitors);
        }
        int code = trap.finish();
        if (code != 0 || lost_.load()) {
            if (code) Log::error(kCategory, "reading the display list failed with X error " + std::to_string(code));
            cached_.reset();
            return std::nullopt;
        }
        cached_ = s;
        cachedGeneration_ = generation;
        return s;
    }

    bool hasProperty(RROutput output, Atom property)
    {
        int count = 0;
        Atom* list = XRRListOutputProperties(dpy_, output, &count);
        bool found = list && std::find(list, list + count, property) != list + count;
        if (list) XFree(list);
        return found;
    }

    std::vector<uint8_t> readEdid(RROutput output)
    {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::vector<uint8_t> edid;
        // 128 longs = 512 bytes: the base block plus three extensions is more than identity needs.
        if (XRRGetOutputProperty(dpy_, output, edidAtom_, 0, 128, False, False, AnyPropertyType, &type, &format,
                                 &items, &after, &data) == Success &&
            data) {
            if (format == 8) edid.assign(data, data + items);
            XFree(data);
        }
        return edid;
    }

    std::vector<DisplayDescription> describeAll(const Snapshot& s, bool includeInactive) const
    {
        std::vector<DisplayDescription> list;
        for (const auto& o : s.outputs) {
            if ((!o.connected && o.crtc == None) || o.spareAfterUs()) continue;
            DisplayDescription d;
            d.id = DisplayID(o.id);
            d.connector = o.name;
            d.screenName = o.name;
            auto crtc = s.crtcs.find(o.crtc);
            if (o.crtc != None && crtc != s.crtcs.end() && crtc->second.mode != None) {
                const CrtcConfig& c = crtc->second;
                d.active = true;
                d.rootBounds = DisplayRect{c.x, c.y, c.width, c.height};
                d.rotation = uint16_t(c.rotation);
                auto mode = s.modes.find(c.mode);
                if (mode != s.modes.end()) {
                    d.pixelWidth = mode->second.width;
                    d.pixelHeight = mode->second.height;
                    d.refreshHz = mode->second.refreshHz;
                }
            }
            if (!d.active && !includeInactive) continue;
            if (std::string own = s.ownModeName(o); !own.empty()) {
                // Our virtual display on a spare output: known by its mode's name, like the monitor kind.
                d.connector = own;
                d.refreshHz = modeRefresh(own, crtc->second.mode, d.refreshHz);
                DisplayIdentity::describe(d, std::nullopt);
                const OwnVirtual* ours = ownVirtual(own);
                d.widthMillimeters = ours ? ours->mmWidth : millimetersFor(d.pixelWidth);
                d.heightMillimeters = ours ? ours->mmHeight : millimetersFor(d.pixelHeight);
                if (ours) d.productName = ours->productName;
                list.push_back(std::move(d));
                continue;
            }
            std::optional<EdidInfo> edid;
            if (!o.edid.empty()) edid = parseEdid(o.edid);
            DisplayIdentity::describe(d, edid);
            list.push_back(std::move(d));
        }
        DisplayID primary = DisplayID(s.primaryOutput);
        for (const auto& m : s.ownMonitors) {
            DisplayDescription d;
            d.id = DisplayID(m.name);
            d.connector = m.nameText;
            d.screenName = m.nameText;
            d.active = true;
            d.rootBounds = DisplayRect{m.x, m.y, m.width, m.height};
            d.pixelWidth = m.width;
            d.pixelHeight = m.height;
            d.refreshHz = virtualRefresh(m.nameText);
            DisplayIdentity::describe(d, std::nullopt);
            d.widthMillimeters = m.mmWidth;
            d.heightMillimeters = m.mmHeight;
            if (const OwnVirtual* ours = ownVirtual(m.nameText)) d.productName = ours->productName;
            if (m.primary) primary = d.id;
            list.push_back(std::move(d));
        }
        DisplayIdentity::markMainAndMirrored(list, primary);
        return list;
    }

    // --- planning ---------------------------------------------------------------------------------------

    Plan planFromSnapshot(const Snapshot& s) const
    {
        Plan plan;
        for (const auto& o : s.outputs) {
            PlannedOutput p;
            p.id = o.id;
            auto crtc = s.crtcs.find(o.crtc);
            if (o.crtc != None && crtc != s.crtcs.end() && crtc->second.mode != None) {
                p.active = true;
                p.x = crtc->second.x;
                p.y = crtc->second.y;
                p.mode = crtc->second.mode;
                p.rotation = crtc->second.rotation;
            }
            plan.outputs.push_back(p);
        }
        plan.monitors = s.ownMonitors;
        plan.primaryOutput = s.primaryOutput;
        for (const auto& m : s.ownMonitors) {
            if (m.primary) plan.primaryMonitor = m.name;
        }
        return plan;
    }

    static std::pair<int, int> sizeOf(const Snapshot& s, const PlannedOutput& p)
    {
        auto mode = s.modes.find(p.mode);
        if (mode == s.modes.end()) return {0, 0};
        bool turn = isQuarterTurn(p.rotation);
        return {turn ? mode->second.height : mode->second.width, turn ? mode->second.width : mode->second.height};
    }

    DisplayStatus makePlan(const Snapshot& s, const DisplayConfiguration& configuration, Plan& plan) const
    {
        plan = planFromSnapshot(s);
        // Steps speak global coordinates (main display at the origin).
        int originX = 0;
        int originY = 0;
        DisplayID previousMain = 0;
        for (const auto& d : describeAll(s, false)) {
            if (d.main) {
                originX = d.rootBounds.x;
                originY = d.rootBounds.y;
                previousMain = d.id;
            }
        }
        bool mainChosen = false;
        for (auto& o : plan.outputs) {
            o.x -= originX;
            o.y -= originY;
        }
        for (auto& m : plan.monitors) {
            m.x -= originX;
            m.y -= originY;
        }

        for (const auto& step : configuration.steps()) {
            PlannedOutput* out = plan.output(step.id);
            const OutputFacts* facts = s.output(step.id);
            MonitorFacts* monitor = plan.monitor(step.id);
            bool outputActive = out && out->active;
            auto offers = [&](RRMode mode) {
                return facts && std::find(facts->modes.begin(), facts->modes.end(), mode) != facts->modes.end();
            };
            switch (step.kind) {
            case DisplayConfiguration::Kind::moveOrigin:
                if (outputActive) {
                    out->x = step.x;
                    out->y = step.y;
                } else if (monitor) {
                    monitor->x = step.x;
                    monitor->y = step.y;
                } else {
                    return DisplayStatus::failure(DisplayFault::unknownDisplay, 0, "move of an inactive display");
                }
                break;
            case DisplayConfiguration::Kind::setMode:
                if (!outputActive) return DisplayStatus::failure(DisplayFault::unknownDisplay, 0, "mode of an inactive output");
                if (!offers(RRMode(step.modeID)))
                    return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "mode not offered by the output");
                out->mode = RRMode(step.modeID);
                break;
            case DisplayConfiguration::Kind::disable:
                if (!outputActive) return DisplayStatus::failure(DisplayFault::unknownDisplay, 0, "output already off");
                out->active = false;
                if (plan.primaryOutput == step.id) plan.primaryOutput = None;
                break;
            case DisplayConfiguration::Kind::enable: {
                if (!out || !facts) return DisplayStatus::failure(DisplayFault::unknownDisplay, 0, "no such output");
                if (out->active) return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "output already on");
                RRMode mode = None;
                const OutputState& st = step.state;
                if (offers(RRMode(st.modeID))) {
                    const ModeFacts& f = s.modes.at(RRMode(st.modeID));
                    if (st.modeWidth == 0 || (f.width == st.modeWidth && f.height == st.modeHeight)) mode = RRMode(st.modeID);
                }
                double bestDistance = 1e9;
                for (RRMode candidate : (mode == None ? facts->modes : std::vector<RRMode>{})) {
                    const ModeFacts& f = s.modes.at(candidate);
                    if (f.width != st.modeWidth || f.height != st.modeHeight) continue;
                    double distance = std::abs(f.refreshHz - st.refreshHz);
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        mode = candidate;
                    }
                }
                if (mode == None)
                    return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "recorded mode not offered by " + facts->name);
                out->active = true;
                out->mode = mode;
                out->x = st.x;
                out->y = st.y;
                out->rotation = Rotation(st.rotation ? st.rotation : RR_Rotate_0);
                if (st.main) {
                    plan.primaryOutput = facts->id;
                    plan.primaryMonitor = None;
                }
                break;
            }
            case DisplayConfiguration::Kind::setMain:
                mainChosen = true;
                if (step.id == 0) {
                    plan.primaryOutput = None;
                    plan.primaryMonitor = None;
                } else if (outputActive) {
                    plan.primaryOutput = step.id;
                    plan.primaryMonitor = None;
                } else if (monitor) {
                    plan.primaryOutput = None;
                    plan.primaryMonitor = monitor->name;
                } else {
                    return DisplayStatus::failure(DisplayFault::unknownDisplay, 0, "main display not active");
                }
                break;
            }
        }

        // Without an explicit choice, the display now at the global origin is the main display (the one
        // that was main when it still is there), else the previous main while it stays on. It is made the
        // primary, because after the shift below it need not sit at the root origin any more.
        if (!mainChosen) {
            DisplayID atOrigin = 0;
            bool previousStaysOn = false;
            for (const auto& o : plan.outputs) {
                if (!o.active) continue;
                if (o.id == previousMain) previousStaysOn = true;
                if (o.x == 0 && o.y == 0 && (atOrigin == 0 || o.id == previousMain)) atOrigin = DisplayID(o.id);
            }
            for (const auto& m : plan.monitors) {
                if (m.name == previousMain) previousStaysOn = true;
                if (m.x == 0 && m.y == 0 && (atOrigin == 0 || m.name == previousMain)) atOrigin = DisplayID(m.name);
            }
            DisplayID main = atOrigin != 0 ? atOrigin : (previousStaysOn ? previousMain : 0);
            if (main != 0) {
                bool isMonitor = plan.monitor(main) != nullptr;
                plan.primaryOutput = isMonitor ? None : RROutput(main);
                plan.primaryMonitor = isMonitor ? Atom(main) : None;
            }
        }

        shiftToRootOrigin(plan);
        return DisplayStatus::success();
    }

    // Root coordinates cannot be negative, and room left of or above everything is dead: the
    // arrangement's top-left corner becomes the root origin.
    static void shiftToRootOrigin(Plan& plan)
    {
        int minX = INT_MAX;
        int minY = INT_MAX;
        for (const auto& o : plan.outputs) {
            if (!o.active) continue;
            minX = std::min(minX, o.x);
            minY = std::min(minY, o.y);
        }
        for (const auto& m : plan.monitors) {
            minX = std::min(minX, m.x);
            minY = std::min(minY, m.y);
        }
        if (minX == INT_MAX) return;
        for (auto& o : plan.outputs) {
            o.x -= minX;
            o.y -= minY;
        }
        for (auto& m : plan.monitors) {
            m.x -= minX;
            m.y -= minY;
        }
    }

    // --- applying ---------------------------------------------------------------------------------------

    // Assigns CRTCs to the planned outputs: an output keeps its CRTC (with its clones) when it stays on;
    // an output switched on takes a free CRTC it can drive.
    DisplayStatus assignCrtcs(const Snapshot& s, const Plan& plan, std::map<RRCrtc, CrtcConfig>& target) const
    {
        for (const auto& [id, c] : s.crtcs) {
            CrtcConfig off = c;
            off.mode = None;
            off.outputs.clear();
            target[id] = off;
        }
        std::vector<const PlannedOutput*> waiting;
        for (const auto& p : plan.outputs) {
            if (!p.active) continue;
            const OutputFacts* facts = s.output(p.id);
            if (facts && facts->crtc != None && s.crtcs.count(facts->crtc) && s.crtcs.at(facts->crtc).mode != None) {
                CrtcConfig& t = target[facts->crtc];
                if (t.mode == None) {
                    auto [w, h] = sizeOf(s, p);
                    t.x = p.x;
                    t.y = p.y;
                    t.width = w;
                    t.height = h;
                    t.mode = p.mode;
                    t.rotation = p.rotation;
                }
                t.outputs.push_back(p.id);
            } else {
                waiting.push_back(&p);
            }
        }
        for (const PlannedOutput* p : waiting) {
            const OutputFacts* facts = s.output(p->id);
            RRCrtc chosen = None;
            for (RRCrtc candidate : facts->crtcs) {
                if (target.count(candidate) && target[candidate].mode == None) {
                    chosen = candidate;
                    break;
                }
            }
            if (chosen == None) return DisplayStatus::failure(DisplayFault::invalidRequest, 0, "no free CRTC for " + facts->name);
            auto [w, h] = sizeOf(s, *p);
            CrtcConfig& t = target[chosen];
            t.x = p->x;
            t.y = p->y;
            t.width = w;
            t.height = h;
            t.mode = p->mode;
            t.rotation = p->rotation;
            t.outputs = {p->id};
        }
        return DisplayStatus::success();
    }

    bool setCrtc(RRCrtc crtc, const CrtcConfig& c)
    {
        std::unique_ptr<XRRScreenResources, ResourcesFree> res(XRRGetScreenResourcesCurrent(dpy_, root_));
        if (!res) return false;
        std::vector<RROutput> outputs = c.outputs;
        Status status = XRRSetCrtcConfig(dpy_, res.get(), crtc, CurrentTime, c.x, c.y, c.mode, c.rotation,
                                         outputs.empty() ? nullptr : outputs.data(), int(outputs.size()));
        return status == RRSetConfigSuccess;
    }

    void setScreenSize(int width, int height)
    {
        XRRSetScreenSize(dpy_, root_, width, height, millimetersFor(width), millimetersFor(height));
    }

    void setMonitor(const MonitorFacts& m, bool primary)
    {
        XRRMonitorInfo info{};
        info.name = m.name;
        info.primary = primary ? True : False;
        info.automatic = False;
        info.noutput = 0;
        info.x = m.x;
        info.y = m.y;
        info.width = m.width;
        info.height = m.height;
        info.mwidth = m.mmWidth;
        info.mheight = m.mmHeight;
        info.outputs = nullptr;
        XRRSetMonitor(dpy_, root_, &info);
    }

    // Brings the server from `s` to `plan` under a server grab. On any X error or refused CRTC change,
    // puts back every CRTC, the framebuffer size, the primary output and our monitors as they were.
    DisplayStatus execute(const Snapshot& s, const Plan& plan, Shrink shrink = Shrink::toContent)
    {
        std::map<RRCrtc, CrtcConfig> target;
        DisplayStatus assigned = assignCrtcs(s, plan, target);
        if (!assigned.ok()) return assigned;

        int width = 0;
        int height = 0;
        bool anything = false;
        for (const auto& [id, c] : target) {
            if (c.mode == None) continue;
            anything = true;
            width = std::max(width, c.x + c.width);
            height = std::max(height, c.y + c.height);
        }
        for (const auto& m : plan.monitors) {
            anything = true;
            width = std::max(width, m.x + m.width);
            height = std::max(height, m.y + m.height);
        }
        if (!anything || shrink == Shrink::keep) {
            width = std::max(width, s.screenWidth);
            height = std::max(height, s.screenHeight);
        }
        int minW = 0;
        int minH = 0;
        int maxW = 0;
        int maxH = 0;
        XRRGetScreenSizeRange(dpy_, root_, &minW, &minH, &maxW, &maxH);
        width = std::max(width, minW);
        height = std::max(height, minH);
        if (width > maxW || height > maxH)
            return DisplayStatus::failure(DisplayFault::invalidRequest, 0,
                                          "framebuffer " + std::to_string(width) + "x" + std::to_string(height) +
                                              " exceeds the server's " + std::to_string(maxW) + "x" + std::to_string(maxH));

        XGrabServer(dpy_);
        XErrorTrap trap(dpy_);
        bool refused = false;
        std::vector<RRCrtc> touched;
        for (const auto& [id, c] : target) {
            const CrtcConfig& before = s.crtcs.at(id);
            if (before.sameSetting(c) || (before.mode == None && c.mode == None)) continue;
            touched.push_back(id);
            if (before.mode != None) {
                CrtcConfig off = before;
                off.mode = None;
                off.outputs.clear();
                off.x = 0;
                off.y = 0;
                refused = refused || !setCrtc(id, off);
            }
        }
        bool resized = width != s.screenWidth || height != s.screenHeight;
        if (!refused && resized) setScreenSize(width, height);
        for (RRCrtc id : touched) {
            if (refused) break;
            if (target[id].mode != None) refused = !setCrtc(id, target[id]);
        }
        if (!refused && plan.primaryOutput != s.primaryOutput) XRRSetOutputPrimary(dpy_, root_, plan.primaryOutput);
        if (!refused) {
            for (const auto& m : s.ownMonitors) {
                bool kept = std::any_of(plan.monitors.begin(), plan.monitors.end(),
                                        [&](const MonitorFacts& p) { return p.name == m.name; });
                if (!kept) XRRDeleteMonitor(dpy_, root_, m.name);
            }
            for (const auto& m : plan.monitors) {
                const MonitorFacts* before = s.monitor(m.name);
                bool primary = plan.primaryMonitor == m.name;
                if (!before || before->x != m.x || before->y != m.y || before->width != m.width ||
                    before->height != m.height || before->primary != primary) {
                    // The server refuses to redefine a monitor in place (BadValue): remove it, then add.
                    if (before) XRRDeleteMonitor(dpy_, root_, m.name);
                    setMonitor(m, primary);
                }
            }
        }
        int code = trap.finish();
        invalidate();
        if (refused || code != 0) {
            rollBack(s, touched, plan);
            XUngrabServer(dpy_);
            XSync(dpy_, False);
            std::string why = code ? "X error " + std::to_string(code) + " on request " +
                                         std::to_string(trap.requestCode()) + "." + std::to_string(trap.minorCode())
                                   : std::string("the server refused a CRTC change");
            Log::error(kCategory, "display configuration rolled back: " + why);
            return DisplayStatus::failure(DisplayFault::refused, code, why);
        }
        XUngrabServer(dpy_);
        XSync(dpy_, False);
        // RandR announces no monitor changes; tell our observers ourselves.
        bool monitorsChanged = plan.monitors.size() != s.ownMonitors.size();
        for (const auto& m : plan.monitors) {
            const MonitorFacts* before = s.monitor(m.name);
            monitorsChanged = monitorsChanged || !before || before->x != m.x || before->y != m.y ||
                              before->width != m.width || before->height != m.height ||
                              before->primary != (plan.primaryMonitor == m.name);
        }
        if (monitorsChanged) observers_.post({DisplayChangeEvent{DisplayChangeEvent::Kind::monitors, 0}});
        return DisplayStatus::success();
    }

    void rollBack(const Snapshot& s, const std::vector<RRCrtc>& touched, const Plan& plan)
    {
        XErrorTrap trap(dpy_);  // errors while undoing are logged by the trap's owner below, not fatal
        for (RRCrtc id : touched) {
            CrtcConfig off = s.crtcs.at(id);
            off.mode = None;
            off.outputs.clear();
            off.x = 0;
            off.y = 0;
            setCrtc(id, off);
        }
        setScreenSize(s.screenWidth, s.screenHeight);
        for (RRCrtc id : touched) {
            if (s.crtcs.at(id).mode != None) setCrtc(id, s.crtcs.at(id));
        }
        XRRSetOutputPrimary(dpy_, root_, s.primaryOutput);
        {
            // Whether each monitor got as far as being changed is unknown here: remove every one we may
            // have touched (a missing one only answers BadValue, caught and dropped), then put back the old.
            XErrorTrap ignored(dpy_);
            for (const auto& m : plan.monitors) XRRDeleteMonitor(dpy_, root_, m.name);
            for (const auto& m : s.ownMonitors) XRRDeleteMonitor(dpy_, root_, m.name);
            ignored.finish();
        }
        for (const auto& m : s.ownMonitors) setMonitor(m, m.primary);
        if (int code = trap.finish()) Log::error(kCategory, "rollback hit X error " + std::to_string(code));
    }

    // --- events -----------------------------------------------------------------------------------------

    void startEventThread()
    {
        if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            wakePipe_[0] = wakePipe_[1] = -1;
            return;
        }
        int eventBase = 0;
        int errorBase = 0;
        XRRQueryExtension(eventDpy_, &eventBase, &errorBase);
        eventBase_ = eventBase;
        XRRSelectInput(eventDpy_, DefaultRootWindow(eventDpy_),
                       RRScreenChangeNotifyMask | RROutputChangeNotifyMask | RRCrtcChangeNotifyMask |
                           RROutputPropertyNotifyMask);
        // A monitor another client defines or deletes sends no RandR event, only a ConfigureNotify of
        // the root window.
        XSelectInput(eventDpy_, DefaultRootWindow(eventDpy_), StructureNotifyMask);
        XFlush(eventDpy_);
        eventThread_ = std::thread([this] {
            nameThisThread("orvane.randr");
            eventLoop();
        });
    }

    void stopEventThread()
    {
        if (eventThread_.joinable()) {
            char byte = 1;
            ssize_t written = write(wakePipe_[1], &byte, 1);
            (void)written;
            eventThread_.join();
        }
        if (wakePipe_[0] >= 0) close(wakePipe_[0]);
        if (wakePipe_[1] >= 0) close(wakePipe_[1]);
        closeConnection(eventDpy_);
    }

    // Closing a connection after its server went away can block forever inside Xlib (the I/O error
    // left it mid-request); such a connection is kept, unclosed, for the rest of the process.
    void closeConnection(Display* display)
    {
        if (!lost_.load()) {
            XCloseDisplay(display);
            return;
        }
        static std::mutex abandonedMutex;
        static std::vector<Display*> abandoned;
        std::lock_guard guard(abandonedMutex);
        abandoned.push_back(display);
    }

    void eventLoop()
    {
        for (;;) {
            std::vector<DisplayChangeEvent> events;
            bool monitorsChanged = false;
            while (XPending(eventDpy_) > 0) {
                XEvent event;
                XNextEvent(eventDpy_, &event);
                XRRUpdateConfiguration(&event);
                if (event.type == ConfigureNotify) {
                    // A monitor set or deleted, or a new screen size: listings are read again.
                    // Observers hear of the RandR events only (and of our own monitors, above).
                    monitorsChanged = true;
                } else if (event.type == eventBase_ + RRScreenChangeNotify) {
                    events.push_back(DisplayChangeEvent{DisplayChangeEvent::Kind::screen, 0});
                } else if (event.type == eventBase_ + RRNotify) {
                    auto* notify = reinterpret_cast<XRRNotifyEvent*>(&event);
                    if (notify->subtype == RRNotify_OutputChange) {
                        auto* change = reinterpret_cast<XRROutputChangeNotifyEvent*>(&event);
                        events.push_back(DisplayChangeEvent{DisplayChangeEvent::Kind::output, DisplayID(change->output)});
                    } else if (notify->subtype == RRNotify_CrtcChange) {
                        events.push_back(DisplayChangeEvent{DisplayChangeEvent::Kind::crtc, 0});
                    } else if (notify->subtype == RRNotify_OutputProperty) {
                        auto* change = reinterpret_cast<XRROutputPropertyNotifyEvent*>(&event);
                        events.push_back(DisplayChangeEvent{DisplayChangeEvent::Kind::output, DisplayID(change->output)});
                    }
                }
            }
            if (!events.empty() || monitorsChanged) invalidate();
            if (!events.empty()) observers_.post(events);
            if (lost_.load()) return;
            pollfd fds[2] = {{ConnectionNumber(eventDpy_), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
            int ready = poll(fds, 2, -1);
            if (ready < 0) continue;
            if (fds[1].revents) return;
            if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) || lost_.load()) {
                Log::error(kCategory, "display server connection closed; no more change notifications");
                return;
            }
        }
    }

    std::mutex mutex_;  // guards dpy_, virtuals_ and the cached listing
    Display* dpy_;
    Display* eventDpy_;
    Window root_ = None;
    Atom edidAtom_ = None;
    Atom spareMarkAtom_ = None;
    Window livenessWindow_ = None;  // owns one selection per virtual display we hold (markAlive)
    std::vector<OwnVirtual> virtuals_;
    std::optional<Snapshot> cached_;     // under mutex_
    uint64_t cachedGeneration_ = 0;
    std::atomic<uint64_t> generation_{1};  // bumped by the event thread and by our own changes
    std::atomic<bool> lost_{false};        // the server went away (set from Xlib's I/O error path)
    DisplayObserverList observers_;
    std::thread eventThread_;
    int wakePipe_[2] = {-1, -1};
    int eventBase_ = 0;
};

}  // namespace

std::unique_ptr<DisplaySystem> DisplaySystem::create(const std::string& displayName)
{
    XErrorTrap::installHandler();
    const char* name = displayName.empty() ? nullptr : displayName.c_str();
    Display* requests = XOpenDisplay(name);
    if (!requests) {
        Log::error(kCategory, "cannot open X display " + (displayName.empty() ? std::string("$DISPLAY") : displayName));
        return nullptr;
    }
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(requests, &eventBase, &errorBase) || !XRRQueryVersion(requests, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5)) {
        Log::error(kCategory, "the X server lacks RandR 1.5");
        XCloseDisplay(requests);
        return nullptr;
    }
    Display* events = XOpenDisplay(name);
    if (!events) {
        XCloseDisplay(requests);
        return nullptr;
    }
    return std::make_unique<RandrDisplaySystem>(requests, events);
}
