#pragma once
// The viewer side of the end-to-end benches: a viewer session environment as the program makes it
// (its own queues, real connections, the HEVC decoders, no hardware 4:4:4 decode) reading its
// preferences from `defaults`, and the target of a host reached by address, port and code.

#include "CorvexAgent/Viewer/ViewerSession.h"
#include "CorvexAgent/Viewer/tests/SettleSession.h"
#include "Platform/Core/UserDefaults.h"

#include <string>

namespace BenchViewer {

inline ViewerSessionEnvironment environment(UserDefaults* defaults) {
    return loopbackViewerEnvironment(DispatchQueue::create("viewer.main"), defaults);
}

inline ConnectTarget target(const std::string& name, const std::string& address, uint16_t port, const std::string& code) {
    ConnectTarget target;
    target.name = name;
    target.endpoint = Endpoint::hostPort(address, port);
    target.code = code;
    return target;
}

}  // namespace BenchViewer
