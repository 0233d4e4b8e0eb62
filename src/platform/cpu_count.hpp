// How many CPUs the process may use: the threads sized from it (the
// runtime's workers, the blocking pool) follow a process confined to a few
// cores (taskset, a container's cpuset) instead of the machine's count.
#pragma once

namespace corvane::platform {

// The CPUs in the calling thread's affinity mask (a thread inherits its
// creator's, so at start-up this is the process's); at least 1. Where the
// mask cannot be read, the machine's count.
unsigned allowed_cpu_count();

}  // namespace corvane::platform
