#pragma once
// The displays of a GNOME Wayland desktop, through the compositor's display-config service: the
// monitors it shows, where they sit, their modes, and changes to the arrangement (applied by the
// compositor as a whole, or refused as a whole). Our own virtual display is a virtual monitor the
// compositor keeps while a screen-cast stream records it: creating one starts such a recording at the
// requested size, destroying it ends the recording and the monitor goes with it; its pictures are
// published for the screen capturer (GnomeVirtualMonitors) rather than recorded twice. The compositor ends
// the recording itself when this process goes, so no run can leave one behind.
//
// Display ids are derived from connector names (stable while the monitor is connected); mode ids from
// the compositor's mode names. Global positions put the primary monitor at (0,0); root positions are
// the compositor's own desktop coordinates, which capture and input use.

#include "Platform/Gnome/GnomeDesktop.h"
#include "Platform/Gnome/GnomeVirtualMonitors.h"
#include "Platform/Gnome/MutterDisplayState.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class GnomeBus;
class ScreenCastSession;
class PipeWireFrameStream;

// How a GnomeDisplaySystem lists the monitors it did not create itself.
struct GnomeDisplayOptions {
    // The compositor's remote-desktop virtual monitors ("Virtual remote monitor") count as our
    // virtual display, whichever process made them. The output recovery helper and the agent's
    // queries on its behalf list in a process other than the one holding the recording, and the
    // compositor tells no one who made a virtual monitor; the helper is told which one is ours (its
    // request's id) and never switches such a monitor off, and a second one present refuses the
    // switch-off (the displays on are then more than the targets plus ours).
    bool remoteMonitorsAreOwn = false;
    // The headless compositor's own monitors (--virtual-monitor) count as physical screens: only
    // the tests of output recovery ask for it, since a headless session has no screen in a room.
    bool headlessMonitorsArePhysical = false;
};

class GnomeDisplaySystem final : public DisplaySystem {
public:
    using Options = GnomeDisplayOptions;

    // None with *error when the display-config service cannot be reached.
    static std::unique_ptr<GnomeDisplaySystem> create(const GnomeDesktop& desktop, std::string* error,
                                                      Options options = {});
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
    // The session bus connection closed (the session ended): a new object must be made.
    bool connectionLost() const override;
    std::unique_ptr<DisplayObservation> observe(DispatchQueuePtr queue,
                                                std::function<void(const DisplayChangeEvent&)> handler) override;

    // Our virtual monitors' pictures, for the screen capturer (GnomeScreenCapturer) to read.
    std::shared_ptr<GnomeVirtualMonitors> virtualMonitors() const { return feeds_; }

    // The id a connector's display gets; never 0.
    static DisplayID idFor(const std::string& connector);
    // The listing of one compositor state (every monitor; active ones with their place). Our virtual
    // monitors (by compositor connector) get our identity and the names they were created with.
    struct OwnMonitor {
        std::string connector;  // the compositor's name for it
        VirtualDisplaySpec spec;
    };
    static std::vector<DisplayDescription> describe(const MutterDisplayState& state, const std::vector<OwnMonitor>& own,
                                                    const Options& options = {});

private:
    struct Virtual;
    GnomeDisplaySystem(std::shared_ptr<GnomeBus> bus, GnomeDesktop desktop, Options options);
    std::vector<DisplayDescription> listing(const MutterDisplayState& state);
    std::optional<MutterDisplayState> state();
    std::vector<OwnMonitor> ownMonitors();

    std::shared_ptr<GnomeBus> bus_;
    GnomeDesktop desktop_;
    Options options_;
    std::mutex lock_;
    std::vector<std::unique_ptr<Virtual>> virtuals_;
    std::shared_ptr<GnomeVirtualMonitors> feeds_ = GnomeVirtualMonitors::shared();
};
