#include "CorvexAgent/Shell/HostWiring.h"

#include "CorvexAgent/Shell/SessionDisplayWiring.h"

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Display/DisplayOutputSession.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/HostDisplayPrivacy.h"
#include "CorvexAgent/Display/MacFullscreenDisplay.h"
#include "CorvexAgent/Display/PhysicalDisplayCurtain.h"
#include "CorvexAgent/Display/InputInjector.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Host/SessionCapture.h"
#include "CorvexAgent/Localization/L10n.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "CorvexKit/NetInfo.h"
#include "Platform/Core/ProcessorSet.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/SystemLoad.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Core/AppInfo.h"
#include "Platform/Desktop/DesktopBackendProbe.h"
#include "Platform/Desktop/DesktopServices.h"
#include "Platform/Gnome/GnomeIdleInhibitor.h"
#include "Platform/X11/DesktopProbe.h"

namespace {

// The X server's facts of its desktop: the screen saver held off while a session streams, the front
// application, the cursor's name, activations and waking the display.
void addXDesktopFacts(HostEnvironment& env) {
    // The screen saver stays off while a session streams: the suspension lives on its own X
    // connection, which the token keeps open (called and released on the server queue). Both forms
    // hold it: with the physical outputs off the screen saver would still blank the whole X screen,
    // our virtual display the viewer watches included, and the outputs themselves have no power
    // state left to keep.
    env.beginStreamingActivity = [](StreamingActivityForm) -> std::shared_ptr<void> {
        struct Suspension {
            std::shared_ptr<DesktopProbe> probe;
            std::shared_ptr<void> token;
            ~Suspension() { token.reset(); }  // resume before the connection closes
        };
        std::shared_ptr<DesktopProbe> probe(DesktopProbe::open());
        if (!probe) return nullptr;
        auto token = probe->suspendScreenSaver();
        if (!token) return nullptr;
        return std::make_shared<Suspension>(Suspension{probe, token});
    };
    // The desktop watchers read on the main queue, through a probe used only there; the changes they
    // follow come from watches with their own connections.
    if (std::shared_ptr<DesktopProbe> desktop = DesktopProbe::open()) {
        env.frontApplication = [desktop]() -> std::optional<FrontApplication> {
            auto application = desktop->activeApplication();
            if (!application) return std::nullopt;
            return FrontApplication{application->name, application->className};
        };
        env.cursorName = [desktop] { return desktop->cursorName(); };
        env.activations = [mainQueue = env.mainQueue](std::function<void()> activated) {
            return DesktopProbe::watchActivations({}, mainQueue, std::move(activated));
        };
        env.cursorChanges = [mainQueue = env.mainQueue](std::function<void(const std::string&)> changed) {
            return DesktopProbe::watchCursor({}, mainQueue, std::move(changed));
        };
        env.declareUserActivity = [desktop](const std::string& reason) {
            Log::info("HostWiring", "waking the display: " + reason);
            desktop->wakeDisplay();
        };
    }
}

// A GNOME Wayland desktop's one fact: it stays awake while a session streams, held off through its
// session manager (both forms hold it, as on X).
void addGnomeDesktopFacts(HostEnvironment& env) {
    auto inhibitor = std::make_shared<GnomeIdleInhibitor>(GnomeDesktop::fromEnvironment(), AppInfo::bundleIdentifier());
    env.beginStreamingActivity = [inhibitor](StreamingActivityForm) {
        return inhibitor->holdOff("Streaming this desktop to a remote viewer");
    };
}

}  // namespace

HostEnvironment makeHostEnvironment(DispatchQueuePtr mainQueue, std::shared_ptr<DisplaySystem> displays) {
    HostEnvironment env;
    env.mainQueue = std::move(mainQueue);
    env.screen = [] {
        ScreenSnapshot snapshot;
        const auto geometry = DisplayTarget::currentGeometry();
        if (geometry) snapshot.current = captureGeometryFrom(*geometry);
        for (const auto& listed : DisplayTarget::activeDisplays(geometry)) {
            DisplayInfo info;
            info.id = listed.id;
            info.name = listed.nameNumber ? L10n::t(listed.name, {*listed.nameNumber}) : listed.name;
            info.width = listed.width;
            info.height = listed.height;
            info.isCurrent = listed.isCurrent;
            info.isVirtual = listed.isVirtual;
            if (listed.pixelWidth) info.pixelWidth = *listed.pixelWidth;
            if (listed.pixelHeight) info.pixelHeight = *listed.pixelHeight;
            snapshot.displays.push_back(std::move(info));
        }
        const auto virtualID = DisplayTarget::virtualID();
        snapshot.virtualDisplayActive = virtualID && DisplayTarget::isOwnedVirtual(*virtualID);
        return snapshot;
    };
    env.selectCaptureDisplay = [](std::optional<uint32_t> id) {
        // The recorded virtual display is never an explicit selection: capture follows the session.
        if (id && id == DisplayTarget::virtualID()) id.reset();
        DisplayTarget::setSelectedID(id);
    };
    env.systemMainDisplay = [] { return DisplayTarget::systemMainID(); };
    env.isSelectable = [](uint32_t id) { return DisplayTarget::isSelectable(id); };
    env.capturedBounds = InputInjector::boundsOfCaptureTarget(displays);
    env.makeInjector = [displays](DispatchQueuePtr sessionQueue) -> std::shared_ptr<InputInjector> {
        InputInjector::Environment input = InputInjector::desktopEnvironment(displays);
        if (!input.poster) return nullptr;
        return InputInjector::create(std::move(sessionQueue), std::move(input));
    };
    env.lockScreen = [] { return DesktopServices::lockScreen(); };
    // Sessions resync capture after display changes; the display system reports them on the main
    // queue, and the observation ends with the token the session drops when it closes.
    env.observeScreens = [displays, mainQueue = env.mainQueue](std::function<void()> changed) -> std::shared_ptr<void> {
        if (!displays) return nullptr;
        return std::shared_ptr<DisplayObservation>(
            displays->observe(mainQueue, [changed](const DisplayChangeEvent&) { changed(); }));
    };
    env.primaryMACAddress = [] { return AgentServer::primaryMACAddress(); };
    env.tunnelAddress = [] { return NetInfo::localTailscaleAddress(); };
    env.boolSetting = [](const std::string& key) { return UserDefaults::standard().boolean(key).value_or(false); };

    // Streaming: one CaptureEngine per capture attempt, the display side's virtual display, host load.
    env.makeCapture = makeEngineCapture;
    env.virtualDisplayID = [] { return DisplayTarget::virtualID(); };
    env.isOwnedVirtual = [](uint32_t id) { return DisplayTarget::isOwnedVirtual(id); };
    env.virtualModeRequested = [] { return DisplayTarget::requestedVirtualMode().has_value(); };
    env.virtualDisplayContent = engineContentForVirtualDisplay;
    env.selectedDisplay = [] { return DisplayTarget::selectedID(); };
    env.followSessionDisplay = [](bool enabled) { DisplayTarget::followSessionDisplay(enabled); };
    env.refreshRate = [displays](uint32_t id) -> std::optional<double> {
        if (!displays) return std::nullopt;
        auto display = displays->display(id);
        if (!display || display->refreshHz <= 0) return std::nullopt;
        return display->refreshHz;
    };
    env.discardPrewarmedContent = [] { CaptureEngine::invalidatePrewarm(); };
    env.cpuTicks = [] { return SystemLoad::cpuTicks(); };
    env.thermalState = [] { return SystemLoad::thermalState(); };
    env.processCPUSeconds = [] { return SystemLoad::processCPUSeconds(); };
    env.usableProcessors = [] { return ProcessorSet::usableCount(); };
    // The X desktop's own facts (the front application, the cursor's name, activations, the screen
    // saver) come from the X server. In a GNOME Wayland session the X layer knows only its own X
    // clients, so only the idle hold-off is there, through the desktop's session manager, rather than
    // a wrong application: the front application and the cursor's name are unknown.
    if (DesktopBackendProbe::current() == DesktopBackend::gnome) addGnomeDesktopFacts(env);
    else addXDesktopFacts(env);
    // Full-screen fit: the lease installed with the privacy hooks below (all on the main queue).
    env.fullscreenApply = [](const VirtualDisplayRequest& request, const std::string& owner,
                             std::function<void(bool)> completion) {
        MacFullscreenDisplay::shared().apply(request, owner, completion);
    };
    env.fullscreenIsActive = [](const std::string& owner) { return MacFullscreenDisplay::shared().isActive(owner); };
    env.fullscreenEnd = [](const std::string& owner) { MacFullscreenDisplay::shared().end(owner); };
    // The display privacy hooks belong to the main thread; the sessions made from this environment call them.
    env.mainQueue->async([displays] { installDisplayPrivacy(displays); });
    return env;
}

std::shared_ptr<ShellDisplayHooks> makeShellDisplayHooks(std::shared_ptr<DisplaySystem> displays) {
    // Our virtual display, the arrangement around it and its crash record, window rescue.
    return makeSessionDisplayShellHooks(std::move(displays));
}

void reportCurtainStatus() {
    const auto session = AgentSession::current();
    const auto curtain = PhysicalDisplayCurtain::shared();
    const auto privacy = HostDisplayPrivacy::shared();
    if (!session) return;
    session->physicalCurtainChanged(curtain ? curtain->status() : PhysicalCurtainStatus::off,
                                    privacy && privacy->outputDisconnected());
}

void installDisplayPrivacy(std::shared_ptr<DisplaySystem> displays) {
    if (HostDisplayPrivacy::shared()) return;
    const auto output = DisplayOutputSession::shared();
    // Outputs a crashed run left off come back before anything else touches the displays. A display
    // mode a crashed full-screen lease left switched goes back in the launch recovery, once they are.
    output->startRecoveryIfPending();
    MacFullscreenDisplay::install(MacFullscreenDisplay::systemEnvironment(displays));

    auto endSession = [](const std::shared_ptr<AgentSession>& session) {
        if (session) session->close(true);
    };
    auto privacy = HostDisplayPrivacy::create(HostDisplayPrivacy::systemEnvironment(
        output, displays, [] { return AgentSession::current(); }, endSession));
    // The session display orchestration re-runs its curtain decision here once it is installed;
    // until then the session at least learns the output state.
    privacy->changed = [] { reportCurtainStatus(); };
    HostDisplayPrivacy::setShared(privacy);

    auto curtain = PhysicalDisplayCurtain::create(PhysicalDisplayCurtain::systemEnvironment(displays));
    curtain->onStatusChanged = [] { reportCurtainStatus(); };
    curtain->onEndSession = [endSession] { endSession(AgentSession::current()); };
    PhysicalDisplayCurtain::setShared(curtain);

    std::weak_ptr<HostDisplayPrivacy> weakPrivacy = privacy;
    VirtualDisplayControl::setDidSendVirtualFrame([weakPrivacy](uint32_t id, std::shared_ptr<AgentSession> session) {
        if (auto p = weakPrivacy.lock()) p->didSendFrame(id, session);
    });
    VirtualDisplayControl::setDidLoseVirtualCapture([weakPrivacy](std::shared_ptr<AgentSession> session) {
        if (auto p = weakPrivacy.lock()) p->lostCapture(session);
    });
}

void bindDisplayPrivacy(SessionDisplayOrchestrator::Environment& env, const std::shared_ptr<HostDisplayPrivacy>& privacy,
                        const std::shared_ptr<PhysicalDisplayCurtain>& curtain,
                        const std::shared_ptr<DisplayOutputSession>& output) {
    if (privacy) {
        env.privacy.restore = [privacy] { return privacy->restore(); };
        env.privacy.beginSession = [privacy](bool keepingVirtual, bool captureLayout) {
            privacy->beginSession(keepingVirtual, captureLayout);
        };
        env.privacy.update = [privacy](bool requested, std::optional<DisplayID> virtualID) {
            privacy->update(requested, virtualID);
        };
        env.privacy.outputDisconnected = [privacy] { return privacy->outputDisconnected(); };
        env.privacy.clearFrameOwner = [privacy] { privacy->clearFrameOwner(); };
        env.privacy.captureOriginalLayoutIfEmpty = [privacy] { privacy->captureOriginalLayoutIfEmpty(); };
        env.privacy.canBlankScreens = [privacy] { return privacy->canBlankScreens(); };
    }
    if (curtain) {
        env.curtain.show = [curtain](std::optional<DisplayID> excluding, const std::string& viewerName) {
            curtain->show(excluding, viewerName);
        };
        env.curtain.hide = [curtain] { curtain->hide(); };
        env.curtain.status = [curtain] { return curtain->status(); };
    }
    if (output) {
        env.outputs.pending = [output] { return output->outputsMayBeOff(); };
        env.outputs.restoreOutputs = [output] { return output->restoreOutputs(); };
        auto layout = std::make_shared<std::map<std::string, OutputPoint>>();
        env.guard.noteLayout = [layout, privacy] {
            *layout = privacy ? privacy->physicalLayoutSnapshot() : OutputWatchdog::physicalLayoutSnapshot();
        };
        env.guard.start = [output, layout](DisplayID id) {
            if (!output->guardVirtualDisplay(id, *layout)) {
                Log::error("SessionDisplay", "virtual display " + std::to_string(id) +
                                                 " is not guarded; a crash would leave it until the next start");
            }
        };
        env.guard.release = [output] { output->releaseVirtualDisplayGuard(); };
    }
}

void followDisplayPrivacy(const std::shared_ptr<SessionDisplayOrchestrator>& orchestrator,
                          const std::shared_ptr<HostDisplayPrivacy>& privacy,
                          const std::shared_ptr<PhysicalDisplayCurtain>& curtain) {
    if (!orchestrator) return;
    std::weak_ptr<SessionDisplayOrchestrator> weak = orchestrator;
    if (privacy) {
        privacy->changed = [weak] {
            if (const auto self = weak.lock()) self->syncCurtain();
        };
    }
    if (curtain) {
        curtain->onStatusChanged = [weak] {
            if (const auto self = weak.lock()) self->reportCurtainStatus();
        };
    }
}

void wireDisplayPrivacy(SessionDisplayOrchestrator::Environment& env, std::shared_ptr<DisplaySystem> displays) {
    installDisplayPrivacy(std::move(displays));
    bindDisplayPrivacy(env, HostDisplayPrivacy::shared(), PhysicalDisplayCurtain::shared(), DisplayOutputSession::shared());
    // The GNOME compositor ends our virtual monitor with our bus connection: a crash cannot leave one
    // behind, so no helper guards it there.
    if (DesktopBackendProbe::current() == DesktopBackend::gnome) env.guard = {};
    env.outputs.recoverFullscreenMode = [] { MacFullscreenDisplay::shared().recoverAfterUncleanExit(); };
    // The lease mirrors onto a display made by the session display's shim (one per process).
    MacFullscreenDisplay::shared().setVirtualDisplays(env.shim, env.mainQueue, L10n::t("Orvane 全屏显示器"));
}
