#include "Platform/Core/Uptime.h"

#include <time.h>

namespace Uptime {

double now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace Uptime
