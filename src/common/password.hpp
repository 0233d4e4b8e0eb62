// Employee password hashes: bcrypt, version 2b, cost 12, through libxcrypt.
// Each call takes about 250 ms: run it on the pool of blocking threads.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

inline constexpr unsigned long kBcryptCost = 12;

// A new 60-character "$2b$12$..." hash with a fresh 16-byte salt from the
// operating system's random source.
Result<std::string> hash_password(std::string_view password);

// True when `password` matches `hash` ($2a$, $2b$ or $2y$). A malformed
// hash is a failed verification, never an error.
bool verify_password(std::string_view password, std::string_view hash);

// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvane
