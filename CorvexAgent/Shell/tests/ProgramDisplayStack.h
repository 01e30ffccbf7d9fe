#pragma once
// The program's session display orchestration and display privacy over one X server and the real
// helper, bound to each other as the program binds them: for the tests that run it in their own
// process and for the stand-in agent some of them kill. The privacy's Esc watch stays idle (the test
// servers are shared), and its layout queries go through the given driver factory.

#include "CorvexAgent/Display/DisplayOutputSession.h"
#include "CorvexAgent/Display/HostDisplayPrivacy.h"
#include "CorvexAgent/Display/PhysicalDisplayCurtain.h"
#include "CorvexAgent/Display/SessionDisplayArrangement.h"
#include "CorvexAgent/Display/SessionDisplayOrchestrator.h"
#include "CorvexAgent/Display/VirtualDisplayShim.h"
#include "CorvexAgent/Shell/HostWiring.h"
#include "DisplayOutputRecovery/OutputWatchdog.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class UserDefaults;
class WindowRescue;

struct ProgramDisplayStack {
    std::shared_ptr<HostDisplayPrivacy> privacy;
    std::shared_ptr<SessionDisplayOrchestrator> orchestrator;

    struct Options {
        std::shared_ptr<DisplaySystem> system;
        DispatchQueuePtr mainQueue;
        std::shared_ptr<DisplayOutputSession> output;
        OutputDriverFactory factory;
        std::function<std::shared_ptr<AgentSession>()> session;
        UserDefaults* defaults = nullptr;
        std::optional<std::string> recordPath;
        std::shared_ptr<WindowRescue> rescue;
        bool disconnectLocalDisplays = true;
        std::shared_ptr<PhysicalDisplayCurtain> curtain;  // none: the session runs without panels
        std::function<void(PhysicalCurtainStatus, bool)> reportCurtainStatus;
    };

    // Call on the options' main queue.
    static ProgramDisplayStack make(const Options& options)
    {
        class IdleWatch : public LocalKeyWatch {
        public:
            bool isEscapeDown() const override { return false; }
        };
        auto privacyEnv = HostDisplayPrivacy::systemEnvironment(options.output, options.system, options.session,
                                                                [](const std::shared_ptr<AgentSession>&) {});
        privacyEnv.mainQueue = options.mainQueue;
        privacyEnv.escape = LocalEscapeMonitor::create(options.mainQueue, [](DispatchQueuePtr, auto, auto) {
            return std::unique_ptr<LocalKeyWatch>(new IdleWatch);
        });
        const OutputDriverFactory factory = options.factory;
        privacyEnv.physicalLayoutSnapshot = [factory] { return OutputWatchdog::physicalLayoutSnapshot(factory); };

        ProgramDisplayStack stack;
        stack.privacy = HostDisplayPrivacy::create(privacyEnv);
        SessionDisplayArrangement::Environment arrangementEnv{options.system, options.mainQueue, options.recordPath,
                                                              options.rescue};
        VirtualDisplayShim::Environment shimEnv = VirtualDisplayShim::systemEnvironment(options.system);
        shimEnv.defaults = options.defaults;
        SessionDisplayOrchestrator::Environment env;
        env.mainQueue = options.mainQueue;
        env.displays = options.system;
        env.shim = std::make_shared<VirtualDisplayShim>(shimEnv);
        env.arrangement = std::make_shared<SessionDisplayArrangement>(arrangementEnv);
        env.rescue = options.rescue;
        env.displayName = "Orvane Test";
        env.disconnectLocalDisplays = [off = options.disconnectLocalDisplays] { return off; };
        env.session.reportCurtainStatus = options.reportCurtainStatus;
        bindDisplayPrivacy(env, stack.privacy, options.curtain, options.output);
        stack.orchestrator = SessionDisplayOrchestrator::create(std::move(env));
        followDisplayPrivacy(stack.orchestrator, stack.privacy, options.curtain);
        return stack;
    }
};

// Polls on this thread (a main queue of the caller's own runs its timers meanwhile); false after 20 s.
inline bool waitForProgramStack(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
