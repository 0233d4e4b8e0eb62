// The administrator's login with its lock-out on repeated failures, and the
// logout. The lock-out rows live in login_attempts, one per submitted name
// and client address: failures from one address lock out no other.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "common/password.hpp"
#include "common/time_text.hpp"
#include "core/db_async.hpp"
#include "embedded/web_admin_templates_login_html.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/render.hpp"
#include "web_admin/session.hpp"

namespace corvane::web {
namespace {

constexpr std::int64_t kFailuresBeforeLock = 2;  // the third failure locks
constexpr std::chrono::seconds kLockDuration{3600};
// A longer user name or password is no pair the console could accept: it is
// refused like a wrong pair, without a row of its own (so anonymous posts
// cannot fill the database with huge names).
constexpr std::size_t kMaxCredentialBytes = 256;

constexpr const char* kDeleteRow = "DELETE FROM login_attempts WHERE username = ? AND client_address = ?";

struct AttemptRow {
    std::optional<std::string> locked_until;
    std::optional<std::int64_t> failed_count;
};

struct Outcome {
    enum Kind { Locked, Success, Failed } kind = Failed;
    std::int64_t minutes_left = 0;  // Locked
    std::int64_t failures = 0;      // Failed: the new count
};

// A row that cannot be read counts as no row.
std::optional<AttemptRow> lookup(Db& db, const std::string& username, const std::string& client) {
    auto st =
        db.prepare("SELECT locked_until, failed_count FROM login_attempts WHERE username = ? AND client_address = ?");
    if (!st) return std::nullopt;
    st->bind_all(username, client);
    auto has = st->step();
    if (!has || !*has) return std::nullopt;
    auto until = st->get_opt_text("locked_until");
    auto count = st->get_opt_i64("failed_count");
    if (!until || !count) return std::nullopt;
    return AttemptRow{*until, *count};
}

// The whole attempt: lock check, credential check and the row it leaves.
// The writes' results are ignored: a failed write answers the same.
Outcome attempt(Db* db, const LoginForm& form, const std::string& client, const AdminConfig& admin) {
    SystemTime now = now_utc();
    const bool over_long = form.username.size() > kMaxCredentialBytes || form.password.size() > kMaxCredentialBytes;
    std::optional<AttemptRow> row =
        db && form.username.size() <= kMaxCredentialBytes ? lookup(*db, form.username, client) : std::nullopt;

    if (row && row->locked_until) {
        if (auto until = parse_rfc3339(*row->locked_until); until && *until > now) {
            auto secs = std::chrono::duration_cast<std::chrono::seconds>(*until - now).count();
            return Outcome{Outcome::Locked, secs / 60, 0};
        }
    }

    // Both halves are compared in full, whatever the first one gave.
    bool name_ok = constant_time_equal(form.username, admin.username);
    bool password_ok = constant_time_equal(form.password, admin.password);
    if (name_ok & password_ok & !over_long) {
        if (db) (void)db->execute(kDeleteRow, form.username, client);
        return Outcome{Outcome::Success, 0, 0};
    }

    std::int64_t count = (row && row->failed_count) ? *row->failed_count + 1 : 1;
    std::optional<std::string> locked_until;
    if (count > kFailuresBeforeLock) locked_until = rfc3339_text(now + kLockDuration);
    if (db && !over_long) {
        (void)db->execute(kDeleteRow, form.username, client);
        (void)db->execute(
            "INSERT INTO login_attempts (username, client_address, failed_count, locked_until, last_attempt) "
            "VALUES (?, ?, ?, ?, ?)",
            form.username, client, count, locked_until, rfc3339_text(now));
    }
    return Outcome{Outcome::Failed, 0, count};
}

}  // namespace

Response render_login_page(const AppState& state, std::string_view error) {
    Data data;
    data.set("has_error", Data(!error.empty()));
    data.set("error", std::string(error));
    return render_page(state, {.title = "Corvane Admin Login", .show_nav = false}, embedded::web_admin_templates_login_html,
                       data);
}

Reply show_login_page(Request& req) { co_return render_login_page(req.app(), ""); }

Reply handle_login(Request& req, Form<LoginForm> form) {
    const AppState& app = req.app();
    const LoginForm& f = *form;
    const AdminConfig& admin = app.config.admin;

    // Lookup, decision and writes run as one job on the database thread, so
    // two failures of one name at the same moment cannot both count from the
    // same row.
    std::optional<Outcome> outcome;
    if (app.db) {
        auto r = co_await db_call(app.db, [&](Db& db) -> Result<Outcome> { return attempt(&db, f, req.client_address, admin); });
        if (r) outcome = *r;
    }
    if (!outcome) outcome = attempt(nullptr, f, req.client_address, admin);

    switch (outcome->kind) {
        case Outcome::Locked:
            co_return render_login_page(
                app, fmt::format("Account is locked. Please try again after {} minutes.", outcome->minutes_left));
        case Outcome::Success:
            req.session->set("is_authenticated", true);
            req.session->set("username", f.username);
            co_return redirect("/dashboard");
        case Outcome::Failed:
            break;
    }
    if (outcome->failures > kFailuresBeforeLock)
        co_return render_login_page(app,
                                    "Invalid username or password. Account has been locked for 1 hour due to too "
                                    "many failed attempts.");
    co_return render_login_page(
        app, fmt::format("Invalid username or password. {} attempts remaining.", 3 - outcome->failures));
}

Reply handle_logout(Request& req) {
    req.session->destroy();
    co_return redirect("/login");
}

}  // namespace corvane::web
