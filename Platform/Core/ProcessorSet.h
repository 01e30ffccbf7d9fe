#pragma once
// The processors this program may run on: the calling thread's affinity (what `taskset`, a service
// manager's CPUAffinity= or a container's limits leave it), not the machine's processor count. Worker
// pools are sized from it, and the host's load is measured over it.

#include <vector>

namespace ProcessorSet {

// The processor numbers the calling thread may run on, in ascending order; empty when unknown.
std::vector<int> usable();

// How many processors the calling thread may run on; the machine's count when that is unknown, at
// least 1.
int usableCount();

// Narrows every thread of this process that may run on processors outside `allowed` to the ones it
// has inside it (or to `allowed` when it has none there). For libraries whose worker threads set their
// own affinity wider than the process was given. Returns how many threads were narrowed; nothing
// happens for an empty `allowed`.
int confineThreads(const std::vector<int>& allowed);

// The ids of this process's threads now (empty when they cannot be read).
std::vector<long> threadIds();

// Puts each of `threads` (ids from threadIds) on `cpus`; threads that have ended are skipped. Returns
// how many were placed; nothing happens for an empty `cpus`.
int placeThreads(const std::vector<long>& threads, const std::vector<int>& cpus);

}  // namespace ProcessorSet
