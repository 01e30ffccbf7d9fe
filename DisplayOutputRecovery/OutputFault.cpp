#include "DisplayOutputRecovery/OutputFault.h"

std::string OutputFault::description() const {
    switch (case_) {
    case Case::configuration: return "configuration(" + std::to_string(code_) + ")";
    case Case::io: return "io(" + std::to_string(code_) + ")";
    case Case::unavailable: return "unavailable";
    case Case::busy: return "busy";
    case Case::invalidTopology: return "invalidTopology";
    case Case::couldNotRestore: return "couldNotRestore";
    case Case::decoding: return detail_.empty() ? "decoding" : "decoding: " + detail_;
    }
    return "unknown";
}
