/*
 * Counts the CPUs the calling thread may run on by growing a Linux affinity mask until the kernel
 * accepts its size, or else uses the machine's count.
 */
#include "platform/cpu_count.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace corvane::platform {

unsigned allowed_cpu_count() {
#if defined(__linux__)
    // The mask's size must cover the kernel's; grow it until it does.
    constexpr int kMostCpus = 1 << 16;
    for (int cpus = CPU_SETSIZE; cpus <= kMostCpus; cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        // Saved before CPU_FREE, which may change errno; only EINVAL (mask too small) retries with
        // twice the CPUs.
        const int error = errno;
        CPU_FREE(set);
        if (rc == 0) return static_cast<unsigned>(std::max(count, 1));
        if (error != EINVAL) break;
    }
#endif
    // hardware_concurrency may report 0, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace corvane::platform
