#pragma once
// Binds the host sessions' display hooks to this desktop's session display orchestration: one
// orchestrator for the process, over the shared display system, with the window manager for window
// rescue, the capture engine's prewarm and the current session for the curtain status.
// Main queue only.

#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "Platform/Core/DispatchQueue.h"
#include "Platform/X11/DisplaySystem.h"

#include <memory>

// Creates the orchestrator once per process, installs the VirtualDisplayControl hook bodies and starts
// the launch recovery (an interrupted session's arrangement record) on the main queue. Later calls
// return the same orchestrator. Null without a display system.
std::shared_ptr<SessionDisplayOrchestrator> installSessionDisplays(DispatchQueuePtr mainQueue,
                                                                   std::shared_ptr<DisplaySystem> displays);
// The installed orchestrator, for the quit sequence (prepareForQuit) and the local switch; may be null.
std::shared_ptr<SessionDisplayOrchestrator> sessionDisplays();
