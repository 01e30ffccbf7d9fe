#pragma once
// The viewer side of the end-to-end benches: a viewer session environment as the program makes it
// (its own queues, real connections, the HEVC decoders, no hardware 4:4:4 decode) reading its
// preferences from `defaults`, and the target of a host reached by address, port and code.

#include "CorvexAgent/Viewer/ViewerSession.h"
#include "Platform/Core/UserDefaults.h"

#include <string>

namespace BenchViewer {

inline ViewerSessionEnvironment environment(UserDefaults* defaults) {
    ViewerSessionEnvironment env;
    env.netQueue = DispatchQueue::create("orvane.viewer.net");
    env.mainQueue = DispatchQueue::create("viewer.main");
    env.decodeQueue = DispatchQueue::create("orvane.viewer.decode");
    env.defaults = defaults;
    env.makeConnection = [](const Endpoint& e, const ConnectionParameters& p) { return Connection::create(e, p); };
    env.videoDecoders = ViewerVideoPipeline::hevcDecoders();
    env.hardwareDecodes444 = [] { return false; };
    return env;
}

inline ConnectTarget target(const std::string& name, const std::string& address, uint16_t port, const std::string& code) {
    ConnectTarget target;
    target.name = name;
    target.endpoint = Endpoint::hostPort(address, port);
    target.code = code;
    return target;
}

}  // namespace BenchViewer
