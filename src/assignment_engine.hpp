// Chooses the employee who gets a new inbox mail.
#pragma once

#include <memory>

#include "database.hpp"

namespace corvane {

class AssignmentEngine {
public:
    explicit AssignmentEngine(DbPool db) : db_(std::move(db)) {}

    const DbPool& db() const { return db_; }

private:
    DbPool db_;
};

}  // namespace corvane
