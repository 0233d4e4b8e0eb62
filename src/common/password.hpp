// Employee password hashes: bcrypt, version 2b, cost 12, through libxcrypt.
// Each call takes about 250 ms: run it on the pool of blocking threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace corvane {

inline constexpr unsigned long kBcryptCost = 12;

// A new 60-character "$2b$12$..." hash with a fresh 16-byte salt from the
// operating system's random source.
Result<std::string> hash_password(std::string_view password);

// True when `password` matches `hash` ($2a$, $2b$ or $2y$). A malformed
// hash is a failed verification, never an error; an empty password never
// matches, whatever the hash.
bool verify_password(std::string_view password, std::string_view hash);

// A cost-12 bcrypt hash of a random password that was thrown away.
inline constexpr std::string_view kDummyPasswordHash = "$2b$12$aUPba6R.RUOHuFfWhL8sAO1PfJLwc5MRraR5S3kRV8WYz19Mgfvkq";

// A log-in check that costs the same whether or not the account has a usable
// hash: without one (no such active employee, no hash, a malformed one) the
// password is verified against `dummy_hash` and the check fails, so the time
// taken tells nothing about the account.
bool check_login_password(std::string_view password, std::optional<std::string_view> hash,
                          std::string_view dummy_hash = kDummyPasswordHash);

// Compares two texts in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvane
