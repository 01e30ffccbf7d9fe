#pragma once
// Names the calling thread as `top -H`, a debugger and /proc/<pid>/task/*/comm show it, so the cost
// of each kind of thread can be told apart (the idle benchmarks count wake-ups per name). The kernel
// keeps 15 characters; longer names are cut.

#include <pthread.h>

#include <string>

inline void nameThisThread(const std::string& name) {
    (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}
