#pragma once
// Binds the host sessions to this desktop: the capture target and display list from DisplayTarget,
// input through an X injector, the desktop's screen lock, settings and machine facts.
// Built once on the main thread at launch; the functions it returns run on the server queue.

#include "CorvexAgent/Host/HostEnvironment.h"
#include "CorvexAgent/Shell/ShellDisplayHooks.h"
#include "Platform/X11/DisplaySystem.h"

#include <memory>

HostEnvironment makeHostEnvironment(DispatchQueuePtr mainQueue, std::shared_ptr<DisplaySystem> displays);

// The display side as the application delegate drives it at launch, on the panel's switches and at
// quit.
std::shared_ptr<ShellDisplayHooks> makeShellDisplayHooks(std::shared_ptr<DisplaySystem> displays);

// The display privacy side of the host hooks: the privacy controller (outputs off through the helper,
// the local Esc watch) and the curtain, made once and published as their shared instances; the
// virtual-frame and lost-capture hooks; the curtain's status report and end button aimed at the
// current session. Starts a recovering helper when a crash left the outputs off. Main thread.
void installDisplayPrivacy(std::shared_ptr<DisplaySystem> displays);
// Tells the current session the curtain's status and whether the physical outputs are off.
void reportCurtainStatus();
