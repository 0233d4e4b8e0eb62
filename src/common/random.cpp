/*
 * Provides random bytes from getrandom for secrets, and numbers from a per-thread Mersenne Twister
 * for values that only need to be unlikely to collide. The two sources share no state.
 */
#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace corvane {

Result<std::string> os_random_bytes(std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        // getrandom may fill fewer bytes than asked, so the loop resumes where it stopped; an
        // interrupted call is retried.
        ssize_t n = getrandom(out.data() + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::uint64_t thread_random(std::uint64_t lo, std::uint64_t hi) {
    // Seeded on the first call in each thread; mixing in the thread id hash gives different seeds
    // to threads seeded at the same clock tick.
    thread_local std::mt19937_64 engine([] {
        auto t = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        auto id = static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        // Each 64-bit value is split into halves because seed_seq keeps only 32 bits of each
        // entry.
        std::seed_seq seq{static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(t >> 32),
                          static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(id >> 32)};
        return std::mt19937_64(seq);
    }());
    // Both ends are included; lo must not exceed hi.
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(engine);
}

}  // namespace corvane
