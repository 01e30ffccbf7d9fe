#pragma once
// How much of this process is in memory now (VmRSS), for tests that show a hostile input does not
// make it grow. Linux only; -1 when /proc cannot be read.

#include <fstream>
#include <string>

namespace ResidentMemory {

inline long kibibytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace ResidentMemory
