#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace corvane {

class Db;

// The next POP3 number: one number space over inbox and outbox, the larger
// of the two tables' highest pop3_uid (an empty table counts as 0) plus one.
// Callers run it in the same SQL job as the insert that uses the number.
Result<std::int64_t> next_pop3_uid(Db& db);

}  // namespace corvane
