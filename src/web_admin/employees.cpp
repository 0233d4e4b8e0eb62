// Employees: the table with its create/edit dialog, the two form actions
// that write `employees` rows, and the JSON list of active employees that
// the inbox's reassignment dialog reads.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "common/password.hpp"
#include "core/db_async.hpp"
#include "embedded/web_admin_templates_employees_html.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "web_admin/db_errors.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/render.hpp"

namespace corvane::web {
namespace {

constexpr std::string_view kLogModule = "web_admin";

constexpr std::string_view kAllEmployees = "ORDER BY id";
constexpr std::string_view kActiveEmployees = "WHERE is_active = 1 ORDER BY id";

// The checkbox sends "1" when ticked and nothing otherwise.
std::int64_t distribution_flag(const EmployeeForm& f) {
    return f.accepts_mail_distribution && *f.accepts_mail_distribution == "1" ? 1 : 0;
}

// bcrypt at cost 12 takes a quarter of a second: it runs on the pool of
// blocking threads so no request worker waits for it.
// (The password is taken by reference and copied here: a temporary in an
// awaited expression is what g++ 12 mishandles.)
boost::asio::awaitable<Result<std::string>> hash_off_thread(const std::string& password) {
    auto job = [password] { return hash_password(password); };
    co_return co_await run_blocking(std::move(job));
}

// The answer to a failed INSERT or UPDATE of an employee row.
Response write_failure(const Error& e, const std::string& username) {
    if (is_unique_violation(e)) {
        LOG_WARN(fmt::format("Username already exists: {}", username));
        return empty(409);
    }
    if (is_database_error(e)) {
        LOG_ERROR(fmt::format("Database error: {}", e.message()));
        return empty(500);
    }
    return empty(500);  // pool time-out or closed pool
}

}  // namespace

Reply show_employees(Request& req) {
    const AppState& app = req.app();
    std::vector<Employee> employees;
    if (app.db) {
        auto r = co_await db_call(app.db, [](Db& db) { return select_employees(db, kAllEmployees); });
        if (r) employees = std::move(*r);
    }

    List rows;
    for (const auto& e : employees) {
        Data row;
        row.set("id", num(e.id));
        row.set("username", e.username);
        row.set("display_name", e.display_name.value_or(""));
        row.set("active", Data(e.is_active == 1));
        row.set("distribution", Data(e.accepts_mail_distribution == 1));
        row.set("distribution_flag", num(e.accepts_mail_distribution));
        row.set("created_at", e.created_at.value_or(""));
        rows.push_back(std::move(row));
    }
    Data data;
    data.set("employees", std::move(rows));
    co_return render_page(app, {.title = "Employee Management"}, embedded::web_admin_templates_employees_html, data);
}

Reply create_employee(Request& req, Form<EmployeeForm> form) {
    const AppState& app = req.app();
    const EmployeeForm& f = *form;
    auto hash = co_await hash_off_thread(f.password);
    if (!hash) co_return empty(500);
    if (!app.db) co_return empty(500);

    auto job = [f, hash = std::move(*hash)](Db& db) {
        return db.execute(
            "INSERT INTO employees (username, password_hash, display_name, is_active, accepts_mail_distribution) "
            "VALUES (?, ?, ?, 1, ?)",
            f.username, hash, f.display_name, distribution_flag(f));
    };
    auto r = co_await db_call(app.db, std::move(job));
    if (!r) co_return write_failure(r.error(), f.username);
    co_return redirect("/employees");
}

Reply update_employee(Request& req, Form<EmployeeForm> form) {
    const AppState& app = req.app();
    const EmployeeForm& f = *form;
    std::int64_t id = id_or_zero(req.query_value("id"));
    if (!app.db) co_return empty(404);

    auto lookup = co_await db_call(app.db, [id](Db& db) -> Result<std::optional<Employee>> {
        auto st = TRY(db.prepare(fmt::format("SELECT {} FROM employees WHERE id = ?", kEmployeeColumns)));
        st.bind_all(id);
        if (!TRY(st.step())) return std::optional<Employee>{};
        return std::optional<Employee>(TRY(decode_employee_row(st)));
    });
    if (!lookup || !*lookup) co_return empty(404);

    // An empty password keeps the stored hash exactly as it is.
    std::string hash = (*lookup)->password_hash;
    if (!f.password.empty()) {
        auto fresh = co_await hash_off_thread(f.password);
        if (!fresh) co_return empty(500);
        hash = std::move(*fresh);
    }

    auto job = [f, id, hash = std::move(hash)](Db& db) {
        return db.execute(
            "UPDATE employees SET username = ?, password_hash = ?, display_name = ?, accepts_mail_distribution = ? "
            "WHERE id = ?",
            f.username, hash, f.display_name, distribution_flag(f), id);
    };
    auto r = co_await db_call(app.db, std::move(job));
    if (!r) co_return write_failure(r.error(), f.username);
    co_return redirect("/employees");
}

Reply list_active_employees(Request& req) {
    const AppState& app = req.app();
    if (!app.db) co_return empty(500);
    auto r = co_await db_call(app.db, [](Db& db) { return select_employees(db, kActiveEmployees); });
    if (!r) co_return empty(500);

    // Compact, with the keys in this order; the hash stays on the server.
    std::string out = "[";
    for (const auto& e : *r) {
        if (out.size() > 1) out += ',';
        boost::json::object entry;
        entry["display_name"] = e.display_name.value_or(e.username);
        entry["id"] = e.id;
        entry["username"] = e.username;
        out += boost::json::serialize(entry);
    }
    out += ']';
    co_return json(std::move(out));
}

}  // namespace corvane::web
