#include "Platform/Core/ProcessorSet.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sched.h>
#include <string>
#include <thread>

namespace {

std::vector<int> members(const cpu_set_t& set) {
    std::vector<int> out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    }
    return out;
}

cpu_set_t setOf(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    }
    return set;
}

}  // namespace

namespace ProcessorSet {

std::vector<int> usable() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
    return members(set);
}

int usableCount() {
    const auto cpus = usable();
    if (!cpus.empty()) return int(cpus.size());
    return std::max(1, int(std::thread::hardware_concurrency()));
}

std::vector<long> threadIds() {
    std::vector<long> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        char* end = nullptr;
        const std::string name = entry.path().filename().string();
        const long tid = std::strtol(name.c_str(), &end, 10);
        if (end && !*end && tid > 0) out.push_back(tid);
    }
    return out;
}

int confineThreads(const std::vector<int>& allowed) {
    if (allowed.empty()) return 0;
    const cpu_set_t allowedSet = setOf(allowed);
    int narrowed = 0;
    for (const long tid : threadIds()) {
        cpu_set_t current;
        CPU_ZERO(&current);
        if (::sched_getaffinity(pid_t(tid), sizeof current, &current) != 0) continue;  // ended meanwhile
        cpu_set_t inside;
        CPU_AND(&inside, &current, &allowedSet);
        if (CPU_EQUAL(&inside, &current)) continue;
        const cpu_set_t& target = CPU_COUNT(&inside) > 0 ? inside : allowedSet;
        if (::sched_setaffinity(pid_t(tid), sizeof target, &target) == 0) ++narrowed;
    }
    return narrowed;
}

int placeThreads(const std::vector<long>& threads, const std::vector<int>& cpus) {
    if (cpus.empty()) return 0;
    const cpu_set_t set = setOf(cpus);
    int placed = 0;
    for (const long tid : threads) {
        if (::sched_setaffinity(pid_t(tid), sizeof set, &set) == 0) ++placed;
    }
    return placed;
}

}  // namespace ProcessorSet
