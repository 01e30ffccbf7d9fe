#pragma once
// What host sessions reach outside the Host module: the main queue, the display side's view of the
// captured display, screen locking and machine facts. AgentServer owns one and hands it to every
// session; the program binds it to the display target and the platform, tests to fakes.
// Every function is called on the server queue and must only copy values (no waiting).

#include "CorvexAgent/Common/ReceivedFileReveal.h"
#include "CorvexAgent/Host/CaptureGeometry.h"
#include "CorvexAgent/Host/DesktopWatchers.h"
#include "CorvexAgent/Host/SessionCapture.h"
#include "CorvexKit/DisplayMessages.h"
#include "CorvexKit/IncomingTransfer.h"
#include "CorvexAgent/Display/InputInjector.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Qt/Pasteboard.h"

#include <array>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The two forms of the activity a streaming session holds: with the physical outputs on it also keeps
// the displays from idling into sleep; with them switched off there is no physical display to keep on.
enum class StreamingActivityForm { outputsOn, outputsOff };

struct ScreenSnapshot {
    std::optional<CaptureGeometry> current;   // the display to capture, when there is one
    std::vector<DisplayInfo> displays;        // active displays, the current one marked
    bool virtualDisplayActive = false;        // our own virtual display is recorded and present
};

struct HostEnvironment {
    // The UI thread: approval dialogs and hooks run there.
    DispatchQueuePtr mainQueue;
    // The captured display and the display list, for helloAck.
    std::function<ScreenSnapshot()> screen;
    // Records the display the viewer selected for capture (nothing: follow the session display).
    std::function<void(std::optional<uint32_t>)> selectCaptureDisplay;
    // The system's main display.
    std::function<std::optional<uint32_t>()> systemMainDisplay;
    // Whether the viewer may select this display.
    std::function<bool(uint32_t)> isSelectable;
    // Global bounds of the captured display, for scaling pointer positions; nothing when unknown.
    std::function<std::optional<ScreenRect>()> capturedBounds;
    // The session's input injector, made with the session's queue when the session authenticates.
    std::function<std::shared_ptr<InputInjector>(DispatchQueuePtr sessionQueue)> makeInjector;
    // Locks the screen with the desktop's own lock; false when no lock mechanism worked. Called on
    // mainQueue.
    std::function<bool()> lockScreen;
    // Calls `changed` on mainQueue after each change of the displays (one moved in the arrangement,
    // plugged or unplugged, a new mode) until the returned token is destroyed, on any queue. One change
    // may be reported several times. Empty: sessions do not follow display changes by themselves.
    std::function<std::shared_ptr<void>(std::function<void()> changed)> observeScreens;
    // Wakes the display and postpones idle blanking, as local input would, once a viewer is let in;
    // `reason` names the activity for the logs. Called on mainQueue. Empty: nothing is woken.
    std::function<void(const std::string& reason)> declareUserActivity;
    // This machine's primary hardware address ("aa:bb:..."), for wake-on-LAN.
    std::function<std::optional<std::string>()> primaryMACAddress;
    // This machine's address on the private tunnel network, when it has one.
    std::function<std::optional<std::string>()> tunnelAddress;
    // Settings read by the close sequence ("lockOnDisconnect").
    std::function<bool(const std::string& key)> boolSetting;

    // --- streaming ---
    // Makes the capture of one attempt (the program wraps a CaptureEngine; tests script one). Empty:
    // this host cannot capture, and sessions stream nothing.
    SessionCaptureFactory makeCapture;
    // Our own virtual display, when one exists, and whether an id is one of ours.
    std::function<std::optional<uint32_t>()> virtualDisplayID;
    std::function<bool(uint32_t)> isOwnedVirtual;
    // Whether the viewer asked for a mode of our virtual display (its backing may still be settling).
    std::function<bool()> virtualModeRequested;
    // The displays to capture once our virtual display `id` can be captured in its expected shape;
    // null while it cannot yet. Asked every 100 ms while a newly made virtual display is prepared,
    // on the queue makeVirtualContentQueue gives (it queries the display server, so never on the
    // server queue; virtualDisplayID is read there too). Empty: nothing is prepared, and the forced
    // resync one second after the change restarts capture instead.
    std::function<PreparedContent(uint32_t id)> virtualDisplayContent;
    // The serial queue a session polls that content on; empty: a new "corvex.agent.virtual-content" queue.
    std::function<DispatchQueuePtr()> makeVirtualContentQueue;
    // The display the viewer selected explicitly, when one is (empty: none).
    std::function<std::optional<uint32_t>()> selectedDisplay;
    // After a virtual-display request capture follows the session display again: clears the explicit
    // selection unless the local user owns the virtual display (when no virtual display exists, only
    // when the request turns one on). Empty: selectCaptureDisplay(nothing).
    std::function<void(bool enabled)> followSessionDisplay;
    // The refresh rate of a display's current mode in Hz, when known.
    std::function<std::optional<double>(uint32_t)> refreshRate;
    // Begins the activity held while the session streams, in the given form; the returned token's
    // destruction ends it. Empty or a null token: nothing to inhibit.
    std::function<std::shared_ptr<void>(StreamingActivityForm)> beginStreamingActivity;
    // Drops the capture content prepared ahead of a start, so the next start enumerates again.
    std::function<void()> discardPrewarmedContent;
    // Host load for the frame-rate loop: the summed user, system, idle and nice CPU ticks, and the
    // thermal level (0 nominal, 1 fair, 2 serious, 3 critical).
    std::function<std::optional<std::array<uint32_t, 4>>()> cpuTicks;
    std::function<int()> thermalState;
    // This process's own processor time in seconds, and how many processors it may use: its share of
    // them, unlike the processors' load, does not count what other programs do.
    std::function<std::optional<double>()> processCPUSeconds;
    std::function<int()> usableProcessors;
    // The desktop watchers' sources, sampled on the main queue: the application in front and the
    // pointer's cursor name (nothing when it cannot be read now).
    std::function<std::optional<FrontApplication>()> frontApplication;
    std::function<std::optional<std::string>()> cursorName;
    // The window manager's activations, reported on mainQueue until the token is destroyed; the
    // front-application watcher reads the application in front at each. Empty: only the first report.
    FrontAppWatcher::ActivationSource activations;
    // The pointer's cursor changes with the new name, reported on mainQueue until the token is
    // destroyed. Empty: only the shape at the session's start is reported.
    CursorShapeWatcher::ChangeSource cursorChanges;

    // --- clipboard and files ---
    // The system pasteboard, touched only on mainQueue (the Qt clipboard lives on the UI thread, so
    // mainQueue is the process's pasteboard queue). Empty: no clipboard sync.
    std::shared_ptr<Pasteboard> pasteboard;
    // The folder received files are published in; empty: the user's Downloads folder.
    std::function<std::string()> downloadsDirectory;
    // Shows received files selected in the file manager, in one window; called on mainQueue, at most
    // once every ReceivedFileReveal::interval seconds per session. Empty: not shown.
    ReceivedFileReveal::Reveal revealFile;
    // The serial queue of one session's incoming-file writes; empty: a new "corvex.agent.fileio" queue.
    std::function<DispatchQueuePtr()> makeFileIOQueue;
    // Free space of the receiving volume; empty: statvfs. Tests fake a full disk with it.
    IncomingTransfer::FreeSpaceProbe freeSpace;

    // --- full-screen fit ---
    // The full-screen display lease, called on the main queue (not the server queue): give `owner` a
    // display of the request's shape (completion on the main queue), check it still holds, end it.
    // Empty: this host leases nothing, and every fit fails.
    std::function<void(const VirtualDisplayRequest& request, const std::string& owner,
                       std::function<void(bool)> completion)> fullscreenApply;
    std::function<bool(const std::string& owner)> fullscreenIsActive;
    std::function<void(const std::string& owner)> fullscreenEnd;
};
