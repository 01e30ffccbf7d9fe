#pragma once
// Process-wide optional hooks through which host sessions reach the shell and the display side.
// The shell installs the bodies at launch; a hook that is not installed is skipped. Sessions call
// every hook on the main queue (they hop there first). Installing and reading are thread-safe.

#include "CorvexKit/DisplayMessages.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class AgentSession;

namespace VirtualDisplayControl {
// (active, manageDisplay): marks the controller state; with manageDisplay begins or ends the session
// display life cycle.
void setSetSessionActive(std::function<void(bool active, bool manageDisplay)> hook);
// Applies a viewer's virtual-display request; true when the session's display changed.
void setApplyRequest(std::function<bool(const VirtualDisplayRequest&)> hook);
void setEnableAuto(std::function<void()> hook);
void setDidSendVirtualFrame(std::function<void(uint32_t displayID, std::shared_ptr<AgentSession>)> hook);
void setDidLoseVirtualCapture(std::function<void(std::shared_ptr<AgentSession>)> hook);

// Callers: run these on the main queue. Each returns false when the hook is not installed.
bool setSessionActive(bool active, bool manageDisplay);
std::optional<bool> applyRequest(const VirtualDisplayRequest& request);
bool enableAuto();
bool didSendVirtualFrame(uint32_t displayID, const std::shared_ptr<AgentSession>& session);
bool didLoseVirtualCapture(const std::shared_ptr<AgentSession>& session);
}  // namespace VirtualDisplayControl

namespace StatusBarUI {
void setSetProgressText(std::function<void(const std::optional<std::string>&)> hook);
bool setProgressText(const std::optional<std::string>& text);
}  // namespace StatusBarUI

// The local user's approval of a new or re-keyed device, or of a reconnect after a local stop.
// Runs on the main queue; the completion may be called later (the dialog is modal and untimed).
// Without an installed prompt every request is declined: nobody can approve what cannot be shown.
// A question whose asker has gone (its connection ended, its opening deadline passed) is withdrawn:
// the dialog closes unanswered and its completion is never called.
namespace Approval {
struct Request {
    std::string deviceName;
    std::string deviceID;
    bool replacingKey = false;
    bool reconnectingAfterLocalEnd = false;
    uint64_t ticket = 0;  // names the question for withdraw(); 0: it is never withdrawn
};
using Prompt = std::function<void(const Request&, std::function<void(bool approved)> completion)>;
using Withdraw = std::function<void(uint64_t ticket)>;
void install(Prompt prompt, Withdraw withdraw = nullptr);
void request(const Request& request, std::function<void(bool approved)> completion);
// Closes the question with that ticket if it is still shown. Main queue.
void withdraw(uint64_t ticket);
// A ticket no other question of this process has had. Any thread.
uint64_t makeTicket();

// The dialog's texts, from the catalogue: message, informative text, and the two buttons.
struct Texts {
    std::string message;
    std::string informative;
    std::string acceptButton;
    std::string declineButton;
};
Texts texts(const Request& request);
}  // namespace Approval
