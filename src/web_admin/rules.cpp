// Assignment rules: the rule table with its create and edit dialogs, and
// the two form actions that write `assignment_rules` rows.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/db_async.hpp"
#include "embedded/web_admin_templates_rules_html.hpp"
#include "core/logging.hpp"
#include "core/rule_list.hpp"
#include "web_admin/db_errors.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/render.hpp"

namespace corvane::web {
namespace {

constexpr std::string_view kLogModule = "web_admin";

// The employees the dialogs offer, by user name.
constexpr std::string_view kDialogEmployees = "WHERE is_active = 1 ORDER BY username";

// Both lists are filled in one db_call, on the database side.
struct RulesPage {
    std::vector<RuleListRow> rules;
    std::vector<Employee> employees;
};

// Either half may fail on its own; the page then shows that half empty.
Result<RulesPage> read_page(Db& db) {
    // Never returns an error itself, so only a failure of db_call leaves show_rules with an empty
    // page.
    RulesPage page;
    if (auto rules = list_rules(db)) page.rules = std::move(*rules);
    if (auto employees = select_employees(db, kDialogEmployees)) page.employees = std::move(*employees);
    return page;
}

// Priorities 1 to 3 get names; any other value shows as its number, for example 5 gives "5".
std::string priority_label(std::int64_t priority) {
    switch (priority) {
        case 1: return "Low";
        case 2: return "Medium";
        case 3: return "High";
        default: return num(priority);
    }
}

// The answer to a failed INSERT or UPDATE of a rule.
Response write_failure(const Error& e) {
    // Only errors that is_database_error recognizes are logged; the client gets an empty 500
    // either way.
    if (is_database_error(e)) LOG_ERROR(fmt::format("数据库错误: {}", e.message()));
    return empty(500);  // a pool time-out or closed pool is not logged
}

}  // namespace

Reply show_rules(Request& req) {
    const AppState& app = req.app();
    RulesPage page;
    // Without a database the page still renders, with empty lists and has_rules false.
    if (app.db) {
        auto r = co_await db_call(app.db, read_page);
        // A failed read also leaves the page empty, yet the answer is still 200.
        if (r) page = std::move(*r);
    }

    List rules;
    for (const auto& rule : page.rules) {
        // A missing pattern shows as empty text, in the table and in the delete message alike.
        std::string pattern = rule.pattern.value_or("");
        Data row;
        row.set("id", num(rule.id));
        row.set("rule_type", rule.rule_type);
        row.set("pattern", pattern);
        row.set("employee_label", rule_employee_label(rule));
        row.set("employee_id", num(rule.employee_id));
        row.set("priority", num(rule.priority));
        row.set("priority_label", priority_label(rule.priority));
        // Only is_active == 1 renders as active; any other stored value shows as inactive.
        row.set("active", Data(rule.is_active == 1));
        // The message carries user-entered text, which the template escapes when it inserts it.
        row.set("delete_message", fmt::format("Are you sure you want to delete this rule ({}: {})? This action "
                                              "cannot be undone.",
                                              rule.rule_type, pattern));
        row.set("delete_url", fmt::format("/rules/{}/delete", rule.id));
        rules.push_back(std::move(row));
    }
    List employees;
    for (const auto& e : page.employees) {
        std::string name = e.display_name.value_or("");
        Data option;
        option.set("id", num(e.id));
        // Display name "Sales Desk" with username "sales" gives "Sales Desk (sales)". An empty
        // display name gives "sales (sales)".
        option.set("label", fmt::format("{} ({})", name.empty() ? e.username : name, e.username));
        employees.push_back(std::move(option));
    }
    Data data;
    // Lets the template tell an empty table apart from a list of rows.
    data.set("has_rules", Data(!page.rules.empty()));
    data.set("rules", std::move(rules));
    data.set("employees", std::move(employees));
    co_return render_page(app, {.title = "Assignment Rules"}, embedded::web_admin_templates_rules_html, data);
}

Reply create_rule(Request& req, Form<RuleForm> form) {
    const AppState& app = req.app();
    const RuleForm& f = *form;

    std::optional<std::int64_t> count;
    if (app.db) {
        std::int64_t employee_id = f.employee_id;
        auto r = co_await db_call(app.db, [employee_id](Db& db) {
            return db.query_i64("SELECT COUNT(*) FROM employees WHERE id = ? AND is_active = 1", employee_id);
        });
        // count stays unset when there is no database, when the query fails or when it yields no
        // value; each of these ends in 400.
        if (r && *r) count = **r;
    }
    if (!count || *count <= 0) {
        LOG_WARN(fmt::format("Employee does not exist or is inactive: {}", f.employee_id));
        co_return empty(400);
    }

    // f is captured by value, so the job holds its own copy of the form while it runs under
    // db_call.
    auto job = [f](Db& db) {
        return db.execute(
            "INSERT INTO assignment_rules (rule_type, pattern, employee_id, priority, is_active) "
            "VALUES (?, ?, ?, ?, 1)",
            f.rule_type, f.pattern, static_cast<std::int64_t>(f.employee_id), static_cast<std::int64_t>(f.priority));
    };
    // app.db is known to exist here, because the count check above needs it.
    auto r = co_await db_call(app.db, std::move(job));
    if (!r) co_return write_failure(r.error());
    LOG_INFO(fmt::format("Rule created successfully: {} -> {}", f.rule_type, f.pattern));
    co_return redirect("/rules");
}

Reply update_rule(Request& req, Form<RuleForm> form) {
    const AppState& app = req.app();
    const RuleForm& f = *form;
    // The rule id is read from the query string, not the form; the form only carries the new
    // values.
    std::int64_t id = id_or_zero(req.query_value("id"));
    if (!app.db) co_return empty(404);

    auto found = co_await db_call(app.db, [id](Db& db) {
        return db.query_i64("SELECT id FROM assignment_rules WHERE id = ?", id);
    });
    // Answers 404 both when the lookup fails and when no row has this id.
    if (!found || !*found) co_return empty(404);

    // The employee is not checked here: the foreign key refuses a missing
    // one, and an inactive one is accepted.
    auto job = [f, id](Db& db) {
        // is_active is left untouched, so an edit keeps the rule's current state.
        return db.execute(
            "UPDATE assignment_rules SET rule_type = ?, pattern = ?, employee_id = ?, priority = ? WHERE id = ?",
            f.rule_type, f.pattern, static_cast<std::int64_t>(f.employee_id), static_cast<std::int64_t>(f.priority),
            id);
    };
    auto r = co_await db_call(app.db, std::move(job));
    if (!r) co_return write_failure(r.error());
    LOG_INFO(fmt::format("Rule updated successfully: {} -> {}", f.rule_type, f.pattern));
    // Redirects back to the table after a successful POST, as create_rule does.
    co_return redirect("/rules");
}

}  // namespace corvane::web
