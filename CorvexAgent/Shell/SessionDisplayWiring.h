#pragma once
// Binds the application delegate's display side and the host sessions' display hooks to this
// desktop's session display orchestration: one orchestrator for the process, over the shared display
// system, with the window manager for window rescue, the capture engine's prewarm and the current
// session for the curtain status. Main queue only.

#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "CorvexAgent/Shell/ShellDisplayHooks.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <memory>

// The orchestrator of this process, made on first use on `mainQueue`; null without a display system.
std::shared_ptr<SessionDisplayOrchestrator> sessionDisplays(DispatchQueuePtr mainQueue,
                                                            std::shared_ptr<DisplaySystem> displays);
// Installs the VirtualDisplayControl bodies (session active, requests, automatic enabling).
void installSessionDisplayHooks(const std::shared_ptr<SessionDisplayOrchestrator>& orchestrator);
// The delegate's display side backed by the orchestrator on the main queue (the base's "nothing to
// do" behaviour without a display system).
std::shared_ptr<ShellDisplayHooks> makeSessionDisplayShellHooks(std::shared_ptr<DisplaySystem> displays);
