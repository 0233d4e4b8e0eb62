// Every handler of the admin console, grouped by page; routes.cpp maps them
// to their paths. A new page group adds its declarations here and its lines
// to the route table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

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
// Settings (settings.cpp).
struct SettingsForm {
    std::string app_name;
    std::optional<std::string> hide_external_addresses;
    std::optional<std::string> enable_ssl;
    std::optional<std::string> timezone;
    std::optional<std::string> date_format;
    std::string admin_bind_address;
    std::uint16_t admin_port = 0;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    std::string smtp_username;
    std::string smtp_password;
    std::string smtp_from_address;
    std::string smtp_display_name;
    std::string smtp_security;
    std::string imap_host;
    std::uint16_t imap_port = 0;
    std::string imap_username;
    std::string imap_password;
    std::string imap_security;
    std::uint64_t imap_poll_interval = 0;  // minutes
    static constexpr auto fields = std::tuple{
        field("app_name", &SettingsForm::app_name),
        field("hide_external_addresses", &SettingsForm::hide_external_addresses),
        field("enable_ssl", &SettingsForm::enable_ssl),
        field("timezone", &SettingsForm::timezone),
        field("date_format", &SettingsForm::date_format),
        field("admin_bind_address", &SettingsForm::admin_bind_address),
        field("admin_port", &SettingsForm::admin_port),
        field("smtp_host", &SettingsForm::smtp_host),
        field("smtp_port", &SettingsForm::smtp_port),
        field("smtp_username", &SettingsForm::smtp_username),
        field("smtp_password", &SettingsForm::smtp_password),
        field("smtp_from_address", &SettingsForm::smtp_from_address),
        field("smtp_display_name", &SettingsForm::smtp_display_name),
        field("smtp_security", &SettingsForm::smtp_security),
        field("imap_host", &SettingsForm::imap_host),
        field("imap_port", &SettingsForm::imap_port),
        field("imap_username", &SettingsForm::imap_username),
        field("imap_password", &SettingsForm::imap_password),
        field("imap_security", &SettingsForm::imap_security),
        field("imap_poll_interval", &SettingsForm::imap_poll_interval)};
};
// The configuration the settings page shows: the file named by
// DELVORA_CONFIG (else data/setting.json), read anew on every call; the
// start-up copy, with an ERROR line, when it cannot be loaded.
Config load_current_settings(const AppState& state);
// The bind-address choices: the machine's addresses, both loopbacks, each once, sorted.
Result<std::vector<std::string>> collect_bind_addresses();
// The same list built from adapter addresses as reported.
std::vector<std::string> bind_address_list(const std::vector<std::string>& reported);
// A checkbox value: trimmed, ASCII case ignored, on for "1", "on", "yes", "true".
bool parse_form_flag(const std::optional<std::string>& value);
// The security choices the page derives from the stored ports and switch.
std::string smtp_security_for(const SmtpConfig& smtp);
std::string imap_security_for(const ImapConfig& imap);
// Whether a form names the stored upstream account itself (`stored`: the
// SMTP or IMAP section of the saved configuration): the same host, port and
// user name. Only then may an empty password field stand for the stored
// password; sent anywhere else it would hand that server the secret.
template <class Account>
bool is_stored_account(std::string_view host, std::uint16_t port, std::string_view username,
                       const Account& stored) {
    return host == stored.host && port == stored.port && username == stored.username;
}
// The configuration a save writes: the form's keys over `current` (the
// configuration just loaded). An empty password field keeps the current
// password of an account whose host, port and user name are unchanged and
// is refused for any other. Refuses a poll interval the poller cannot run
// with.
std::expected<Config, std::string> settings_from_form(const SettingsForm& form, const Config& current);
Reply show_settings(Request& req);
Reply save_settings(Request& req, Form<SettingsForm> form);
Reply list_local_addresses(Request& req);

// Connection tests of the upstream accounts (connection_tests.cpp).
struct SmtpTestForm {
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    std::string smtp_username;
    std::string smtp_password;
    std::string smtp_from_address;
    std::string smtp_display_name;
    std::string smtp_security;
    static constexpr auto fields = std::tuple{field("smtp_host", &SmtpTestForm::smtp_host),
                                              field("smtp_port", &SmtpTestForm::smtp_port),
                                              field("smtp_username", &SmtpTestForm::smtp_username),
                                              field("smtp_password", &SmtpTestForm::smtp_password),
                                              field("smtp_from_address", &SmtpTestForm::smtp_from_address),
                                              field("smtp_display_name", &SmtpTestForm::smtp_display_name),
                                              field("smtp_security", &SmtpTestForm::smtp_security)};
};
struct ImapTestForm {
    std::string imap_host;
    std::uint16_t imap_port = 0;
    std::string imap_username;
    std::string imap_password;
    std::string imap_security;
    static constexpr auto fields = std::tuple{field("imap_host", &ImapTestForm::imap_host),
                                              field("imap_port", &ImapTestForm::imap_port),
                                              field("imap_username", &ImapTestForm::imap_username),
                                              field("imap_password", &ImapTestForm::imap_password),
                                              field("imap_security", &ImapTestForm::imap_security)};
};
// Blocking jobs: one conversation each; every outcome is a sentence.
std::string run_smtp_test(const SmtpTestForm& form);
std::string run_imap_test(const ImapTestForm& form);
Reply test_smtp_connection(Request& req, Form<SmtpTestForm> form);
Reply test_imap_connection(Request& req, Form<ImapTestForm> form);

}  // namespace corvane::web
