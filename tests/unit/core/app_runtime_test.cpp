// The runtime's worker count follows the CPUs the process may use, not the
// machine's.
#include <sched.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_runtime.hpp"
#include "platform/cpu_count.hpp"

namespace corvane {
namespace {

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// Confines the calling thread (and the threads it starts) to the first
// `count` of its CPUs for the guard's life.
class Confined {
public:
    explicit Confined(std::size_t count) {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        const auto cpus = allowed_cpus();
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < count && i < cpus.size(); ++i) CPU_SET(cpus[i], &set);
        ok_ = sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~Confined() { sched_setaffinity(0, sizeof saved_, &saved_); }
    Confined(const Confined&) = delete;
    Confined& operator=(const Confined&) = delete;
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            int n = 0;
            status >> n;
            return n;
        }
    }
    return -1;
}

// A thread that was joined may still be listed for a moment while the kernel
// reaps it, so counts are read until they reach what is awaited, for at most
// two seconds.
int thread_count_reaching(int expected) {
    int n = thread_count();
    for (int i = 0; i < 100 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = thread_count();
    }
    return n;
}

// 1 and 2 CPUs, and all of them, where the machine has that many.
std::vector<std::size_t> confinements() {
    std::vector<std::size_t> counts{1};
    const std::size_t all = allowed_cpus().size();
    if (all >= 2) counts.push_back(2);
    if (all > 2) counts.push_back(all);
    return counts;
}

TEST(AllowedCpuCount, IsTheAffinityMaskCount) {
    for (std::size_t count : confinements()) {
        Confined confined(count);
        ASSERT_TRUE(confined.ok());
        EXPECT_EQ(platform::allowed_cpu_count(), count) << "confined to " << count;
    }
}

TEST(AppRuntime, StartsOneWorkerPerAllowedCpu) {
    for (std::size_t count : confinements()) {
        Confined confined(count);
        ASSERT_TRUE(confined.ok());
        // Threads of an earlier test may still be on their way out.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int before = thread_count();
        {
            AppRuntime runtime;
            // The workers, and the thread that gives freed memory back.
            const int expected = before + static_cast<int>(count) + 1;
            EXPECT_EQ(thread_count_reaching(expected), expected) << "confined to " << count;
        }
        EXPECT_EQ(thread_count_reaching(before), before);
    }
}

}  // namespace
}  // namespace corvane
