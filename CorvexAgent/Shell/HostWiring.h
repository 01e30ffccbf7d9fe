#pragma once
// Binds the host sessions to this desktop, on the process's desktop backend: the capture target and
// display list from DisplayTarget, input through the backend's injector, the desktop's screen lock,
// settings and machine facts (the X server's desktop facts on X11 only).
// Built once on the main thread at launch; the functions it returns run on the server queue.

#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "CorvexAgent/Host/HostEnvironment.h"
#include "CorvexAgent/Shell/ShellDisplayHooks.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <memory>

class DisplayOutputSession;
class HostDisplayPrivacy;
class PhysicalDisplayCurtain;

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

// The session display orchestration's privacy, curtain and output slots filled with these instances:
// the orchestration then decides, and they switch the outputs off, bring them back and cover the
// screens. Main thread; the slots hold the instances for the life of the orchestration.
void bindDisplayPrivacy(SessionDisplayOrchestrator::Environment& environment,
                        const std::shared_ptr<HostDisplayPrivacy>& privacy,
                        const std::shared_ptr<PhysicalDisplayCurtain>& curtain,
                        const std::shared_ptr<DisplayOutputSession>& output);
// From then on a privacy change (a frame from our display, lost capture, Esc held, a retried restore)
// re-runs the orchestration's curtain decision, and the curtain's status reaches the session through
// it. Both callbacks hold the orchestration weakly.
void followDisplayPrivacy(const std::shared_ptr<SessionDisplayOrchestrator>& orchestrator,
                          const std::shared_ptr<HostDisplayPrivacy>& privacy,
                          const std::shared_ptr<PhysicalDisplayCurtain>& curtain);
// The program's binding: installs the shared instances (installDisplayPrivacy) and binds them, with
// the full-screen lease's crash recovery in the launch recovery. Main thread.
void wireDisplayPrivacy(SessionDisplayOrchestrator::Environment& environment, std::shared_ptr<DisplaySystem> displays);
