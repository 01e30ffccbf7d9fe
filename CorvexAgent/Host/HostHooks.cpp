#include "CorvexAgent/Host/HostHooks.h"

#include "CorvexAgent/Localization/L10n.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex& hookLock() {
    static std::mutex lock;
    return lock;
}

template <class F>
F copyOf(const F& hook) {
    std::lock_guard<std::mutex> lock(hookLock());
    return hook;
}

template <class F>
void setHook(F& slot, F hook) {
    std::lock_guard<std::mutex> lock(hookLock());
    slot = std::move(hook);
}

std::function<void(bool, bool)> setSessionActiveHook;
std::function<bool(const VirtualDisplayRequest&)> applyRequestHook;
std::function<void()> enableAutoHook;
std::function<void(uint32_t, std::shared_ptr<AgentSession>)> didSendVirtualFrameHook;
std::function<void(std::shared_ptr<AgentSession>)> didLoseVirtualCaptureHook;
std::function<void(const std::optional<std::string>&)> progressTextHook;
Approval::Prompt approvalPrompt;
Approval::Withdraw approvalWithdraw;
std::atomic<uint64_t> lastApprovalTicket{0};

}  // namespace

namespace VirtualDisplayControl {

void setSetSessionActive(std::function<void(bool, bool)> hook) { setHook(setSessionActiveHook, std::move(hook)); }
void setApplyRequest(std::function<bool(const VirtualDisplayRequest&)> hook) { setHook(applyRequestHook, std::move(hook)); }
void setEnableAuto(std::function<void()> hook) { setHook(enableAutoHook, std::move(hook)); }
void setDidSendVirtualFrame(std::function<void(uint32_t, std::shared_ptr<AgentSession>)> hook) {
    setHook(didSendVirtualFrameHook, std::move(hook));
}
void setDidLoseVirtualCapture(std::function<void(std::shared_ptr<AgentSession>)> hook) {
    setHook(didLoseVirtualCaptureHook, std::move(hook));
}

bool setSessionActive(bool active, bool manageDisplay) {
    auto hook = copyOf(setSessionActiveHook);
    if (!hook) return false;
    hook(active, manageDisplay);
    return true;
}

std::optional<bool> applyRequest(const VirtualDisplayRequest& request) {
    auto hook = copyOf(applyRequestHook);
    if (!hook) return std::nullopt;
    return hook(request);
}

bool enableAuto() {
    auto hook = copyOf(enableAutoHook);
    if (!hook) return false;
    hook();
    return true;
}

bool didSendVirtualFrame(uint32_t displayID, const std::shared_ptr<AgentSession>& session) {
    auto hook = copyOf(didSendVirtualFrameHook);
    if (!hook) return false;
    hook(displayID, session);
    return true;
}

bool didLoseVirtualCapture(const std::shared_ptr<AgentSession>& session) {
    auto hook = copyOf(didLoseVirtualCaptureHook);
    if (!hook) return false;
    hook(session);
    return true;
}

}  // namespace VirtualDisplayControl

namespace StatusBarUI {

void setSetProgressText(std::function<void(const std::optional<std::string>&)> hook) {
    setHook(progressTextHook, std::move(hook));
}

bool setProgressText(const std::optional<std::string>& text) {
    auto hook = copyOf(progressTextHook);
    if (!hook) return false;
    hook(text);
    return true;
}

}  // namespace StatusBarUI

namespace Approval {

void install(Prompt prompt, Withdraw withdraw) {
    setHook(approvalPrompt, std::move(prompt));
    setHook(approvalWithdraw, std::move(withdraw));
}

void withdraw(uint64_t ticket) {
    auto hook = copyOf(approvalWithdraw);
    if (hook && ticket != 0) hook(ticket);
}

uint64_t makeTicket() { return ++lastApprovalTicket; }

void request(const Request& request, std::function<void(bool)> completion) {
    auto prompt = copyOf(approvalPrompt);
    if (!prompt) {
        completion(false);
        return;
    }
    prompt(request, std::move(completion));
}

Texts texts(const Request& request) {
    Texts t;
    t.message = L10n::t("允许「%@」连接吗？", {request.deviceName});
    // Only the start of the identifier: enough to recognise a device, short enough to read.
    const std::string shortID = request.deviceID.substr(0, 8);
    if (request.reconnectingAfterLocalEnd) {
        t.informative = L10n::t("你已结束这台设备的上一次控制。允许它重新连接吗？");
        t.acceptButton = L10n::t("允许重新连接");
    } else {
        const char* key = request.replacingKey
                              ? "这台已配对设备的身份密钥已更改。只有在你刚刚重新配对了这台设备时，才点“信任并连接”。\n\n设备标识：%@…"
                              : "这台设备首次请求控制你的 Mac。仅在你本人发起连接且认得这台设备时，才点“信任并连接”。\n\n设备标识：%@…";
        t.informative = L10n::t(key, {shortID});
        t.acceptButton = L10n::t("信任并连接");
    }
    t.declineButton = L10n::t("拒绝");
    return t;
}

}  // namespace Approval
