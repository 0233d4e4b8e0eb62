// Random numbers: the operating system's source for secrets (salts, session
// ids), and a fast per-thread generator for names that only need to be
// unlikely to collide (mail file names, generated Message-IDs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace corvane {

// Fills `size` bytes from the operating system (getrandom).
Result<std::string> os_random_bytes(std::size_t size);

// A uniform draw from [lo, hi] from this thread's generator, which is seeded
// once per thread from the clock and the thread identity.
std::uint64_t thread_random(std::uint64_t lo, std::uint64_t hi);

}  // namespace corvane
