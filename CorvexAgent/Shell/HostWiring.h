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
