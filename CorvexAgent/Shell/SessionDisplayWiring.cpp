#include "CorvexAgent/Shell/SessionDisplayWiring.h"

#include "CorvexAgent/Capture/CaptureEngine.h"
#include "CorvexAgent/Display/SessionDisplayArrangement.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "CorvexAgent/Display/WindowRescue.h"
#include "CorvexAgent/Host/AgentSession.h"
#include "CorvexAgent/Host/HostHooks.h"
#include "CorvexAgent/Localization/L10n.h"
#include "Platform/Core/UserDefaults.h"
#include "Platform/X11/WindowList.h"

#include <mutex>

namespace {

std::mutex installLock;
std::shared_ptr<SessionDisplayOrchestrator> installed;
// Where the orchestrator's panel values go: the delegate's hooks once it has installed them. Main queue.
std::function<void(const SessionDisplayOrchestrator::PanelState&)> panelSink;

// The delegate's display side. Parts that other owners provide (output switch-off, curtain, the
// full-screen lease) keep the base's behaviour until they are wired.
class SessionDisplayShellHooks final : public ShellDisplayHooks {
public:
    explicit SessionDisplayShellHooks(std::shared_ptr<SessionDisplayOrchestrator> orchestrator)
        : orchestrator_(std::move(orchestrator))
    {
    }

    void recoverDisplayStateOnLaunch() override { orchestrator_->recoverDisplayStateOnLaunch(); }
    void installHostHooks() override
    {
        panelSink = [changed = virtualDisplayChanged](const SessionDisplayOrchestrator::PanelState& panel) {
            if (changed) changed(panel.virtualDisplayOn);
        };
        installSessionDisplayHooks(orchestrator_);
    }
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
};

}  // namespace

std::shared_ptr<ShellDisplayHooks> makeSessionDisplayShellHooks(std::shared_ptr<DisplaySystem> displays)
{
    auto orchestrator = sessionDisplays(MainQueue::get(), std::move(displays));
    if (!orchestrator) return std::make_shared<ShellDisplayHooks>();
    return std::make_shared<SessionDisplayShellHooks>(orchestrator);
}

std::shared_ptr<SessionDisplayOrchestrator> sessionDisplays(DispatchQueuePtr mainQueue,
                                                            std::shared_ptr<DisplaySystem> displays)
{
    std::lock_guard lock(installLock);
    if (installed) return installed;
    if (!displays || !mainQueue) return nullptr;
    auto rescue = std::make_shared<WindowRescue>(WindowRescue::systemEnvironment(WindowList::create(), displays));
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
    env.session.currentPeerName = [] { return AgentSession::currentPeerName(); };
    env.session.reportCurtainStatus = [](PhysicalCurtainStatus status, bool outputOff) {
        if (auto session = AgentSession::current()) session->physicalCurtainChanged(status, outputOff);
    };
    // Output switch-off, curtain and the output recovery journal are not wired here: without them the
    // outputs count as on and the curtain as off.
    auto orchestrator = SessionDisplayOrchestrator::create(std::move(env));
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
