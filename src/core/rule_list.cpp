/*
 * Reads the rule listing, decoding each row of the joined query by column name and keeping the
 * query's priority order. The employee fields are optional because the LEFT JOIN leaves them null
 * when the employee row is missing. rule_employee_label then picks the display name, the user name
 * or "Unknown".
 */
#include "core/rule_list.hpp"

#include "core/database.hpp"

namespace corvane {

Result<RuleListRow> decode_rule_list_row(const Statement& row) {
    RuleListRow r;
    r.id = TRY(row.get_i64("id"));
    r.rule_type = TRY(row.get_text("rule_type"));
    r.pattern = TRY(row.get_opt_text("pattern"));
    r.employee_id = TRY(row.get_i64("employee_id"));
    r.employee_name = TRY(row.get_opt_text("employee_name"));
    r.employee_username = TRY(row.get_opt_text("employee_username"));
    r.priority = TRY(row.get_i64("priority"));
    r.is_active = TRY(row.get_i64("is_active"));
    return r;
}

Result<std::vector<RuleListRow>> list_rules(Db& db) {
    auto st = TRY(db.prepare(kRuleListQuery));
    std::vector<RuleListRow> rows;
    while (TRY(st.step())) rows.push_back(TRY(decode_rule_list_row(st)));
    return rows;
}

std::string rule_employee_label(const RuleListRow& rule) {
    if (rule.employee_name) return *rule.employee_name;
    if (rule.employee_username) return *rule.employee_username;
    return "Unknown";
}

}  // namespace corvane
