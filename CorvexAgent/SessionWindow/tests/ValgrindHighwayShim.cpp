// Preloaded into the tests that run under valgrind, and only there. FFmpeg's JPEG XL codec pulls in
// the Highway library, whose start-up code measures its timer with RDTSCP unconditionally; valgrind
// 3.19 refuses that instruction on processors that do not announce it (many virtual machines), and
// the test would die before main(). This stands in for the one measurement, which nothing in the
// program uses.
#include <cstdint>

namespace hwy::platform {
uint64_t TimerResolution();
uint64_t TimerResolution() { return 1; }
}  // namespace hwy::platform
