// Assignment rules joined with their employee, as the rules page and
// Brevin's rule listing show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace corvane {

class Db;
class Statement;

struct RuleListRow {
    std::int64_t id = 0;
    std::string rule_type;
    std::optional<std::string> pattern;
    std::int64_t employee_id = 0;
    std::optional<std::string> employee_name;      // the employee's display_name
    std::optional<std::string> employee_username;  // the employee's username
    std::int64_t priority = 0;
    std::int64_t is_active = 0;
    bool operator==(const RuleListRow&) const = default;
};

// Every rule, highest priority first, then by id.
inline constexpr std::string_view kRuleListQuery =
    "SELECT ar.id, ar.rule_type, ar.pattern, ar.employee_id, e.display_name as employee_name, "
    "e.username as employee_username, ar.priority, ar.is_active "
    "FROM assignment_rules ar LEFT JOIN employees e ON ar.employee_id = e.id "
    "ORDER BY ar.priority DESC, ar.id";

// Reads one row of kRuleListQuery by column name.
Result<RuleListRow> decode_rule_list_row(const Statement& row);

// Runs kRuleListQuery; the first query or decoding error ends it.
Result<std::vector<RuleListRow>> list_rules(Db& db);

// The employee's display name, else the user name, else "Unknown" (the
// employee row is missing).
std::string rule_employee_label(const RuleListRow& rule);

}  // namespace corvane
