#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

#include "platform/cpu_count.hpp"

namespace corvane {

boost::asio::thread_pool& blocking_pool() {
    // Blocking jobs wait on the network (IMAP, connection tests) or burn CPU
    // (bcrypt); a generous pool keeps one slow peer from holding the others.
    static boost::asio::thread_pool pool(std::max(16u, 4 * platform::allowed_cpu_count()));
    return pool;
}

std::atomic<int>& blocking_jobs_in_flight() {
    static std::atomic<int> count{0};
    return count;
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (blocking_jobs_in_flight().load() > 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace corvane
