// A stand-in for the agent in the middle of a session, for the tests that kill it: the program's
// display orchestration and privacy wiring with the real helper, on the X display given, a session
// that asks for our virtual display (and, with "outputs-off", the physical outputs switched off behind
// it). Writes "ready" on stdout once our display is main, then waits to be killed.
//
//   DisplaySessionHolder <data folder> [outputs-off]      (DISPLAY names the server)

#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Display/tests/OpaqueSession.h"
#include "CorvexAgent/Shell/tests/ProgramDisplayStack.h"
#include "DisplayOutputRecovery/OutputJournal.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/RandROutputDriver.h"
#include "Platform/Core/Paths.h"
#include "Platform/Core/UserDefaults.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2 || !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "usage: DISPLAY=:n %s <data folder> [outputs-off]\n", argv[0]);
        return 2;
    }
    const std::string data = argv[1];
    const bool outputsOff = argc > 2 && std::string(argv[2]) == "outputs-off";
    const std::string display = std::getenv("DISPLAY");

    std::shared_ptr<DisplaySystem> system(DisplaySystem::create(display));
    if (!system) return 1;
    DisplayTarget::setDisplaySystem(system);
    const DispatchQueuePtr main = DispatchQueue::create("holder.main");
    const OutputDriverFactory factory = [system] { return std::make_shared<RandROutputDriver>(system); };
    const std::string bundle = OutputWatchdog::kAgentBundleID;
    const std::string folder = Paths::join(data, bundle);

    DisplayOutputSession::Environment helper;
    helper.helperPath = ORVANE_WATCHDOG_PATH;
    helper.bundleID = bundle;
    helper.mainQueue = main;
    helper.pending = [folder](const std::string&) {
        return std::filesystem::exists(Paths::join(folder, OutputJournal::kFileName));
    };
    helper.displayGuardPending = [folder](const std::string&) {
        return std::filesystem::exists(Paths::join(folder, OutputJournal::kDisplayFileName));
    };
    helper.ownsOnlyActiveDisplay = [factory](uint32_t id) { return OutputWatchdog::ownsOnlyActiveDisplay(id, factory); };
    helper.hasVisibleOwnedMain = [data, factory](const std::string& b) {
        return OutputWatchdog::hasVisibleOwnedMain(b, data, factory);
    };
    helper.helperEnvironment = {{"DISPLAY", display}, {"XDG_DATA_HOME", data}};
    const auto output = DisplayOutputSession::create(helper);

    const auto session = fakeSession();
    UserDefaults defaults(Paths::join(data, "defaults.json"));
    ProgramDisplayStack stack;
    main->sync([&] {
        ProgramDisplayStack::Options options;
        options.system = system;
        options.mainQueue = main;
        options.output = output;
        options.factory = factory;
        options.session = [session] { return session; };
        options.defaults = &defaults;
        options.recordPath = Paths::join(data, "session.json");
        options.disconnectLocalDisplays = outputsOff;
        stack = ProgramDisplayStack::make(options);

        stack.orchestrator->setSessionActive(true, true);
        VirtualDisplayRequest request;
        request.enabled = true;
        request.width = 1600;
        request.height = 900;
        request.hiDPI = false;
        request.blankPhysical = outputsOff;
        (void)stack.orchestrator->applyRequest(request);
    });
    const auto privacy = stack.privacy;
    std::optional<DisplayID> ours;
    main->sync([&] { ours = DisplayTarget::virtualID(); });
    if (!ours || !waitForProgramStack([&] {
            const auto d = system->display(*ours);
            return d && d->main;
        })) {
        std::fprintf(stderr, "our virtual display did not become main\n");
        return 1;
    }
    if (outputsOff) {
        main->sync([&] { privacy->didSendFrame(*ours, session); });
        bool off = false;
        main->sync([&] { off = privacy->outputDisconnected(); });
        if (!off) {
            std::fprintf(stderr, "the physical outputs did not go off\n");
            return 1;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
}
