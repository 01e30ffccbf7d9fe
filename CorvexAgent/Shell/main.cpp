// CorvexAgent's entry point. Until the windows and the status item exist, the program runs as a
// host only: it keeps the pairing code in the settings, listens and advertises, prints the code
// once, and logs the host's status lines. Approvals it cannot show are declined.

#include "CorvexAgent/Capture/CaptureServicesFactory.h"
#include "CorvexAgent/Display/DisplayTarget.h"
#include "CorvexAgent/Host/AgentServer.h"
#include "CorvexAgent/Localization/L10n.h"
#include "CorvexAgent/Shell/HostWiring.h"
#include "CorvexKit/Pairing.h"
#include "Platform/Core/AppInfo.h"
#include "Platform/Core/Log.h"
#include "Platform/Core/UserDefaults.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string storedPairingCode() {
    auto& defaults = UserDefaults::standard();
    auto code = defaults.string("corvex.pairingCode");
    if (code && code->size() == 6) return *code;
    auto fresh = Pairing::makeCode();
    if (!fresh) return {};
    defaults.setString("corvex.pairingCode", *fresh);
    return *fresh;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("CorvexAgent %s (%s)\n", AppInfo::version().c_str(), AppInfo::build().c_str());
            return 0;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::string code = storedPairingCode();
    if (code.empty()) {
        Log::fault("Shell", "no secure random source for a pairing code; not starting");
        return 1;
    }

    auto mainQueue = MainQueue::get();
    std::shared_ptr<DisplaySystem> displays = DisplaySystem::create();
    if (!displays) Log::error("Shell", "no X display with RandR 1.5; sessions will have no screen to show");
    DisplayTarget::setDisplaySystem(displays);
    if (displays) CaptureEngine::setServices(CaptureServicesFactory::makeDefault(displays));

    auto server = AgentServer::create(
        code,
        [](const HostStatus& status) {
            const std::string text = status.argument ? L10n::t(status.key, {*status.argument}) : L10n::t(status.key);
            Log::info("HostStatus", text);
        },
        makeHostEnvironment(mainQueue, displays), AgentServer::Options{});
    server->start();
    std::printf("%s %s\n", L10n::t("配对码").c_str(), code.c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    Log::info("Shell", "stopping");
    return 0;
}
