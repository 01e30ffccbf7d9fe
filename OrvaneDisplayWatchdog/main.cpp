// OrvaneDisplayWatchdog: started only by the agent, with a pipe on stdin (the agent's lifetime token)
// and one on stdout (status bytes). See OutputWatchdog.h.

#include "DisplayOutputRecovery/OutputWatchdog.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return OutputWatchdog::run(arguments);
}
