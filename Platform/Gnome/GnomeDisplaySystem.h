#pragma once
// The displays of a GNOME Wayland desktop, through the compositor's display-config service: the
// monitors it shows, where they sit, their modes, and changes to the arrangement (applied by the
// compositor as a whole, or refused as a whole). Our own virtual display is a virtual monitor the
// compositor keeps while a screen-cast stream records it: creating one starts such a recording at the
// requested size, destroying it ends the recording and the monitor goes with it. The compositor ends
// the recording itself when this process goes, so no run can leave one behind.
//
// Display ids are derived from connector names (stable while the monitor is connected); mode ids from
// the compositor's mode names. Global positions put the primary monitor at (0,0); root positions are
// the compositor's own desktop coordinates, which capture and input use.

#include "Platform/Gnome/GnomeDesktop.h"
#include "Platform/Gnome/MutterDisplayState.h"
#include "Platform/X11/DisplaySystem.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class GnomeBus;
class ScreenCastSession;
class PipeWireFrameStream;

class GnomeDisplaySystem final : public DisplaySystem {
public:
    // None with *error when the display-config service cannot be reached.
    static std::unique_ptr<GnomeDisplaySystem> create(const GnomeDesktop& desktop, std::string* error);
    ~GnomeDisplaySystem() override;

    std::optional<std::vector<DisplayDescription>> activeDisplays() override;
    std::optional<std::vector<DisplayDescription>> connectedDisplays() override;
    std::optional<DisplayDescription> display(DisplayID id) override;
    std::vector<DisplayMode> modes(DisplayID id) override;
    std::optional<OutputState> outputState(DisplayID id) override;
    DisplayStatus apply(const DisplayConfiguration& configuration) override;
    std::optional<DisplayID> createVirtualDisplay(const VirtualDisplaySpec& request) override;
    DisplayStatus destroyVirtualDisplay(DisplayID id) override;
    std::optional<std::vector<std::string>> removeLeftoverVirtualDisplays() override { return std::vector<std::string>{}; }
    std::unique_ptr<DisplayObservation> observe(DispatchQueuePtr queue,
                                                std::function<void(const DisplayChangeEvent&)> handler) override;

    // The id a connector's display gets; never 0.
    static DisplayID idFor(const std::string& connector);
    // The listing of one compositor state (every monitor; active ones with their place). Our virtual
    // monitors (by compositor connector) get our identity and the names they were created with.
    struct OwnMonitor {
        std::string connector;  // the compositor's name for it
        VirtualDisplaySpec spec;
    };
    static std::vector<DisplayDescription> describe(const MutterDisplayState& state, const std::vector<OwnMonitor>& own);

private:
    struct Virtual;
    explicit GnomeDisplaySystem(std::shared_ptr<GnomeBus> bus, GnomeDesktop desktop);
    std::optional<MutterDisplayState> state();
    std::vector<OwnMonitor> ownMonitors();

    std::shared_ptr<GnomeBus> bus_;
    GnomeDesktop desktop_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Virtual>> virtuals_;
};
