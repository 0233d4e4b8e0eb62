// Telling the errors of a SQL job apart: the database's own refusals (a
// constraint, a malformed statement, a busy file) against failures of the
// pool around it (a time-out waiting for the connection, a closed pool).
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace corvane::web {

// An error the database engine returned for a statement.
inline bool is_database_error(const Error& e) {
    return std::string_view(e.message()).starts_with("error returned from database");
}

// The engine refused a row because a UNIQUE column already holds its value.
inline bool is_unique_violation(const Error& e) {
    return is_database_error(e) && e.message().find("UNIQUE constraint failed") != std::string::npos;
}

}  // namespace corvane::web
