#pragma once
// System uptime in seconds from CLOCK_MONOTONIC: like the session clock of the protocol, it does not
// advance while the machine sleeps.

namespace Uptime {
double now();
}
