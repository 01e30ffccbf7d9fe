#include "DisplayOutputRecovery/SystemOutputDriver.h"

#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/RandROutputDriver.h"
#include "Platform/Core/Log.h"
#include "Platform/Desktop/DesktopBackendProbe.h"
#include "Platform/Gnome/GnomeSession.h"
#include "Platform/Desktop/DisplaySystem.h"

#include <mutex>

namespace {

// A shared display system, made again while there is none or its connection was lost. The system
// serialises its own requests, so drivers on different threads may share it; the drivers still
// holding a lost connection drop it as they ask for the new one.
RandROutputDriver::Connect sharedConnection(std::function<std::shared_ptr<DisplaySystem>()> make) {
    struct Shared {
        std::mutex lock;
        std::shared_ptr<DisplaySystem> system;
    };
    auto shared = std::make_shared<Shared>();
    return [shared, make = std::move(make)]() -> std::shared_ptr<DisplaySystem> {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (!shared->system || shared->system->connectionLost()) shared->system = make();
        return shared->system;
    };
}

}  // namespace

OutputDriverFactory x11OutputDriverFactory() {
    static const RandROutputDriver::Connect connect = sharedConnection([] { return DisplaySystem::create(); });
    return [] { return std::make_shared<RandROutputDriver>(connect); };
}

OutputDriverFactory gnomeOutputDriverFactory(const GnomeDesktop& desktop, bool headlessMonitorsArePhysical) {
    const RandROutputDriver::Connect connect =
        sharedConnection([desktop, headlessMonitorsArePhysical]() -> std::shared_ptr<DisplaySystem> {
            std::string error;
            std::shared_ptr<DisplaySystem> system = GnomeSession::outputDisplays(desktop, headlessMonitorsArePhysical, &error);
            if (!system) Log::error(OutputWatchdog::kLogCategory, "GNOME displays unavailable: " + error);
            return system;
        });
    return [connect] { return std::make_shared<RandROutputDriver>(connect); };
}

OutputDriverFactory systemOutputDriverFactory() {
    // The process's desktop, chosen once as the agent chooses its own.
    if (DesktopBackendProbe::current() == DesktopBackend::gnome) {
        static const OutputDriverFactory onGnome = gnomeOutputDriverFactory(GnomeDesktop::fromEnvironment());
        return onGnome;
    }
    static const OutputDriverFactory onX11 = x11OutputDriverFactory();
    return onX11;
}
