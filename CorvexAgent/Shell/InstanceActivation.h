#pragma once
// One running program per user: a second start does not run a second host on the same port, it
// asks the running program to bring its main window forward and ends. The request is a connection
// to a Unix socket beside the instance lock (in the user's runtime folder, mode 0600), carrying no
// data. Main thread of either program; the running one owns the listening socket for its life.

#include <string>

namespace InstanceActivation {

// The running program's socket: listening, non-blocking, close-on-exec; -1 on failure. A stale
// socket file of an earlier run is replaced (the caller holds the instance lock).
int listen(const std::string& path);
// Accepts and drops one waiting request; true when there was one.
bool acceptRequest(int listeningSocket);
// A second start: true when the running program was reached.
bool requestActivation(const std::string& path);

}  // namespace InstanceActivation
