// Every handler of the admin console, grouped by page; routes.cpp maps them
// to their paths. A new page group adds its declarations here and its lines
// to the route table.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "web_admin/http.hpp"

namespace corvane::web {

using Reply = boost::asio::awaitable<Response>;

// The trivial routes (routes.cpp).
Reply redirect_root(Request& req);
Reply health_check(Request& req);

// Login, lock-out and logout (login.cpp).
struct LoginForm {
    std::string username;
    std::string password;
    static constexpr auto fields =
        std::tuple{field("username", &LoginForm::username), field("password", &LoginForm::password)};
};
Response render_login_page(const AppState& state, std::string_view error);
Reply show_login_page(Request& req);
Reply handle_login(Request& req, Form<LoginForm> form);
Reply handle_logout(Request& req);

// Dashboard (dashboard.cpp).
Reply show_dashboard(Request& req);

// Employees (employees.cpp).
struct EmployeeForm {
    std::string username;
    std::string password;
    std::string display_name;
    std::optional<std::string> accepts_mail_distribution;
    static constexpr auto fields = std::tuple{
        field("username", &EmployeeForm::username), field("password", &EmployeeForm::password),
        field("display_name", &EmployeeForm::display_name),
        field("accepts_mail_distribution", &EmployeeForm::accepts_mail_distribution)};
};
Reply show_employees(Request& req);
Reply create_employee(Request& req, Form<EmployeeForm> form);
Reply update_employee(Request& req, Form<EmployeeForm> form);
Reply list_active_employees(Request& req);

// Assignment rules (rules.cpp).
struct RuleForm {
    std::string rule_type;
    std::string pattern;
    std::int32_t employee_id = 0;
    std::int32_t priority = 0;
    static constexpr auto fields =
        std::tuple{field("rule_type", &RuleForm::rule_type), field("pattern", &RuleForm::pattern),
                   field("employee_id", &RuleForm::employee_id), field("priority", &RuleForm::priority)};
};
Reply show_rules(Request& req);
Reply create_rule(Request& req, Form<RuleForm> form);
Reply update_rule(Request& req, Form<RuleForm> form);

// Inbox and outbox lists (mail_lists.cpp).
struct MailListQuery {
    std::optional<std::string> search;
    std::optional<std::int64_t> page;
    static constexpr auto fields =
        std::tuple{field("search", &MailListQuery::search), field("page", &MailListQuery::page)};
};
Reply list_inbox(Request& req, Query<MailListQuery> query);
Reply list_outbox(Request& req, Query<MailListQuery> query);

// Mail view and reassignment (mail_view.cpp).
Reply view_inbox_mail(Request& req, Path<std::int64_t> mail_id);
Reply view_outbox_mail(Request& req, Path<std::int64_t> mail_id);
Reply reassign_mail(Request& req, Path<std::int64_t> mail_id);

}  // namespace corvane::web
