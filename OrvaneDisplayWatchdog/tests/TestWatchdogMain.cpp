// orvane-test-watchdog: the helper as the tests start it. It behaves like OrvaneDisplayWatchdog, but
// the tests may point it at a simulated display system kept in a file, or at the headless test
// compositor's monitors. Never installed: the installed helper reads no such variables.

#include "DisplayOutputRecovery/OutputWatchdog.h"
#include "DisplayOutputRecovery/SimulatedOutputDriver.h"
#include "DisplayOutputRecovery/SystemOutputDriver.h"

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    OutputWatchdog::Environment environment = OutputWatchdog::systemEnvironment();
    if (const char* path = std::getenv("ORVANE_TEST_SIMULATED_OUTPUTS"); path && *path) {
        environment.makeDriver = SimulatedOutputDriver::fileBacked(path);
        environment.makeRescue = nullptr;
    }
    // The headless test compositor's monitors stand for the screens of a room.
    if (const char* headless = std::getenv("ORVANE_TEST_GNOME_HEADLESS_MONITORS"); headless && *headless == '1') {
        environment.makeDriver = gnomeOutputDriverFactory(GnomeDesktop::fromEnvironment(), true);
        environment.makeRescue = nullptr;
    }
    return OutputWatchdog::run(arguments, environment);
}
