#include "CorvexAgent/Shell/SessionDisplayWiring.h"

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Display/DisplayOutputSession.h"
#include "CorvexAgent/Display/HostDisplayPrivacy.h"
#include "CorvexAgent/Display/MacFullscreenDisplay.h"
#include "CorvexAgent/Display/PhysicalDisplayCurtain.h"
#include "CorvexAgent/Display/SessionDisplayArrangement.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "DisplayOutputRecovery/WindowRescue.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/HostWiring.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/Desktop/DesktopBackendProbe.h"
#include "Platform/Desktop/WindowList.h"

#include <mutex>

namespace {

std::mutex installLock;
std::shared_ptr<SessionDisplayOrchestrator> installed;
// Where the orchestrator's panel values go: the delegate's hooks once it has installed them. Main queue.
std::function<void(const SessionDisplayOrchestrator::PanelState&)> panelSink;

// The delegate's display side: the orchestrator, the helper's client (launch recovery and its
// take-over at quit), the full-screen lease and the observation of the screens.
class SessionDisplayShellHooks final : public ShellDisplayHooks {
public:
    SessionDisplayShellHooks(std::shared_ptr<SessionDisplayOrchestrator> orchestrator,
                             std::shared_ptr<DisplaySystem> displays, DispatchQueuePtr mainQueue)
        : orchestrator_(std::move(orchestrator)), displays_(std::move(displays)), mainQueue_(std::move(mainQueue))
    {
    }

    void recoverHelperIfPending() override { DisplayOutputSession::shared()->startRecoveryIfPending(); }
    void recoverDisplayStateOnLaunch() override { orchestrator_->recoverDisplayStateOnLaunch(); }
    void installHostHooks() override
    {
        panelSink = [changed = virtualDisplayChanged](const SessionDisplayOrchestrator::PanelState& panel) {
            if (changed) changed(panel.virtualDisplayOn);
        };
        installSessionDisplayHooks(orchestrator_);
        if (!screens_ && displays_) {
            std::weak_ptr<SessionDisplayOrchestrator> weak = orchestrator_;
            screens_ = displays_->observe(mainQueue_, [weak](const DisplayChangeEvent&) {
                if (auto self = weak.lock()) self->screensChanged();
            });
        }
    }
    bool helperHasTakenOver() const override { return DisplayOutputSession::shared()->isRecoveryHandedOver(); }
    void stopObservingScreens() override { screens_.reset(); }
    void endFullscreenLease() override { MacFullscreenDisplay::shared().end(std::nullopt); }
    void setLocalVirtualDisplay(bool on) override { orchestrator_->setLocalVirtualDisplay(on); }
    void syncCurtain() override { orchestrator_->syncCurtain(); }
    void sessionActive(bool active, bool manageDisplay) override
    {
        orchestrator_->setSessionActive(active, manageDisplay);
    }
    void markTerminating() override { orchestrator_->markTerminating(); }
    bool restoreOutputs() override { return orchestrator_->restoreOutputs(); }
    bool hasVirtualDisplay() const override { return orchestrator_->hasVirtualDisplay(); }
    void cancelPendingVirtualMutation() override { orchestrator_->cancelPendingVirtualMutation(); }
    void hideCurtain() override { orchestrator_->hideCurtain(); }
    void cancelRestoreMainWork() override { orchestrator_->cancelRestoreMainWork(); }
    void restoreArrangementOnTermination() override { orchestrator_->restoreArrangementOnTermination(); }

private:
    std::shared_ptr<SessionDisplayOrchestrator> orchestrator_;
    std::shared_ptr<DisplaySystem> displays_;
    DispatchQueuePtr mainQueue_;
    std::unique_ptr<DisplayObservation> screens_;
};

}  // namespace

std::shared_ptr<ShellDisplayHooks> makeSessionDisplayShellHooks(std::shared_ptr<DisplaySystem> displays)
{
    auto mainQueue = MainQueue::get();
    auto orchestrator = sessionDisplays(mainQueue, displays);
    if (!orchestrator) return std::make_shared<ShellDisplayHooks>();
    return std::make_shared<SessionDisplayShellHooks>(orchestrator, std::move(displays), std::move(mainQueue));
}

std::shared_ptr<SessionDisplayOrchestrator> sessionDisplays(DispatchQueuePtr mainQueue,
                                                            std::shared_ptr<DisplaySystem> displays)
{
    std::lock_guard lock(installLock);
    if (installed) return installed;
    if (!displays || !mainQueue) return nullptr;
    // Windows left off-screen when our display goes are moved back through the X window manager. In a
    // GNOME Wayland session that is the compositor's own job (it places the windows of a monitor that
    // goes), and the X layer could not move them: no rescue there.
    std::shared_ptr<WindowRescue> rescue;
    if (DesktopBackendProbe::current() != DesktopBackend::gnome) {
        rescue = std::make_shared<WindowRescue>(WindowRescue::systemEnvironment(WindowList::create(), displays));
    }
    SessionDisplayArrangement::Environment arrangementEnv;
    arrangementEnv.displays = displays;
    arrangementEnv.mainQueue = mainQueue;
    arrangementEnv.recordPath = SessionDisplayArrangement::defaultRecordPath();
    arrangementEnv.rescue = rescue;

    SessionDisplayOrchestrator::Environment env;
    env.mainQueue = mainQueue;
    env.displays = displays;
    env.shim = std::make_shared<VirtualDisplayShim>(VirtualDisplayShim::systemEnvironment(displays));
    env.arrangement = std::make_shared<SessionDisplayArrangement>(arrangementEnv);
    env.rescue = rescue;
    env.displayName = L10n::t("Orvane 显示器");
    env.disconnectLocalDisplays = [] {
        return UserDefaults::standard().boolean("host.disconnectDisplaysDuringRemoteControl").value_or(false);
    };
    env.invalidatePrewarm = [] { CaptureEngine::invalidatePrewarm(); };
    // Listing the capture content asks the X server; it runs off the main queue.
    auto prewarmQueue = DispatchQueue::create("app.orvane.display.prewarm");
    env.prewarm = [prewarmQueue] { prewarmQueue->async([] { CaptureEngine::prewarm(); }); };
    env.panelChanged = [](const SessionDisplayOrchestrator::PanelState& panel) {
        if (panelSink) panelSink(panel);
    };
    env.viewerFrameRate = [] {
        auto session = AgentSession::current();
        return session ? session->viewerFrameRate() : 0;
    };
    env.session.currentPeerName = [] { return AgentSession::currentPeerName(); };
    env.session.reportCurtainStatus = [](PhysicalCurtainStatus status, bool outputOff) {
        if (auto session = AgentSession::current()) session->physicalCurtainChanged(status, outputOff);
    };
    // The output switch-off, the privacy decision, the curtain and the helper's journal.
    wireDisplayPrivacy(env, displays);
    auto orchestrator = SessionDisplayOrchestrator::create(std::move(env));
    followDisplayPrivacy(orchestrator, HostDisplayPrivacy::shared(), PhysicalDisplayCurtain::shared());
    installed = orchestrator;
    return orchestrator;
}

void installSessionDisplayHooks(const std::shared_ptr<SessionDisplayOrchestrator>& orchestrator)
{
    std::weak_ptr<SessionDisplayOrchestrator> weak = orchestrator;
    VirtualDisplayControl::setSetSessionActive([weak](bool active, bool managesDisplay) {
        if (auto self = weak.lock()) self->setSessionActive(active, managesDisplay);
    });
    VirtualDisplayControl::setApplyRequest([weak](const VirtualDisplayRequest& request) {
        auto self = weak.lock();
        return self ? self->applyRequest(request) : false;
    });
    VirtualDisplayControl::setEnableAuto([weak] {
        if (auto self = weak.lock()) self->enableAuto();
    });
}
