// Chooses the employee who gets a new inbox mail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/database.hpp"

namespace corvane {

class AssignmentEngine {
public:
    explicit AssignmentEngine(DbPool db) : db_(std::move(db)) {}

    const DbPool& db() const { return db_; }

    // The employee for a new mail: by conversation history, else by keyword
    // rule, else the least loaded employee taking part in distribution, else
    // the first active employee (1 when there is none). Runs its queries on
    // `db`, inside the caller's SQL job; a query error ends the assignment.
    Result<std::int64_t> assign_employee(Db& db, std::string_view from, std::string_view subject,
                                         std::string_view body) const;
    // The same as one job on the engine's pool (blocking).
    Result<std::int64_t> assign_employee(std::string_view from, std::string_view subject,
                                         std::string_view body) const;

    // The four steps, in the order assign_employee tries them.
    static Result<std::optional<std::int64_t>> check_history(Db& db, std::string_view from);
    static Result<std::optional<std::int64_t>> check_keywords(Db& db, std::string_view subject, std::string_view body);
    static Result<std::optional<std::int64_t>> pick_least_loaded(Db& db);
    static Result<std::int64_t> first_active_employee(Db& db);

private:
    DbPool db_;
};

// Unicode lower-case mapping of UTF-8 text (invalid sequences become U+FFFD).
std::string unicode_lower(std::string_view text);

}  // namespace corvane
