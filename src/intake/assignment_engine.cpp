/*
 * Picks the employee for a new inbox mail by trying four queries in turn on one database
 * connection, each giving an employee id or nothing, so the first step that finds one decides.
 * History and least-loaded take the top row of an ordered query, the keyword step compares
 * lower-cased text in rule priority order, and the last step always yields an id. The blocking
 * overload runs the connection-taking overload as one job on the engine's pool.
 */
#include "intake/assignment_engine.hpp"

#include <glib.h>

#include "core/logging.hpp"

namespace corvane {
namespace {
constexpr std::string_view kLogModule = "assignment_engine";
}  // namespace

std::string unicode_lower(std::string_view text) {
    // Invalid sequences are replaced first so that g_utf8_strdown gets valid UTF-8; both glib
    // buffers are freed once the result is copied out.
    char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    char* lower = g_utf8_strdown(valid, -1);
    std::string out(lower);
    g_free(lower);
    g_free(valid);
    return out;
}

Result<std::optional<std::int64_t>> AssignmentEngine::check_history(Db& db, std::string_view from) {
    auto st = TRY(db.prepare(
        "SELECT employee_id FROM conversation_history WHERE sender_addr = ? ORDER BY last_contact DESC LIMIT 1"));
    st.bind(1, from);
    // No row means no earlier conversation with this sender: an empty optional, not an error, so
    // the next step gets its turn.
    if (!TRY(st.step())) return std::optional<std::int64_t>{};
    auto id = TRY(st.get_i64("employee_id"));
    LOG_INFO(fmt::format("Assigned by history: {} -> {}", from, id));
    return std::optional<std::int64_t>{id};
}

Result<std::optional<std::int64_t>> AssignmentEngine::check_keywords(Db& db, std::string_view subject,
                                                                     std::string_view body) {
    auto st = TRY(db.prepare(
        "SELECT employee_id, pattern FROM assignment_rules WHERE rule_type = 'keyword' AND is_active = 1 "
        "ORDER BY priority DESC"));
    std::string haystack;
    bool built = false;
    while (TRY(st.step())) {
        auto employee_id = TRY(st.get_i64("employee_id"));
        auto pattern = TRY(st.get_opt_text("pattern"));
        // A rule whose pattern is NULL is skipped.
        if (!pattern) continue;
        if (!built) {
            // Built only when a rule needs it: a long body makes this the costly part.
            std::string text;
            text.reserve(subject.size() + 1 + body.size());
            text.append(subject).append(" ").append(body);
            haystack = unicode_lower(text);
            built = true;
        }
        // A plain substring match with both sides lower-cased; the first match in priority order
        // wins, and an empty pattern matches every mail.
        if (haystack.find(unicode_lower(*pattern)) != std::string::npos) {
            LOG_INFO(fmt::format("Assigned by keyword: {} -> {}", subject, employee_id));
            return std::optional<std::int64_t>{employee_id};
        }
    }
    return std::optional<std::int64_t>{};
}

Result<std::optional<std::int64_t>> AssignmentEngine::pick_least_loaded(Db& db) {
    // The LEFT JOIN keeps employees with no unread mail, counted as 0, so they sort first.
    auto st = TRY(db.prepare(
        "SELECT e.id FROM employees e LEFT JOIN inbox m ON e.id = m.employee_id AND m.is_read = 0 AND "
        "m.is_deleted = 0 WHERE e.is_active = 1 AND e.accepts_mail_distribution = 1 GROUP BY e.id "
        "ORDER BY COUNT(m.id) ASC LIMIT 1"));
    if (!TRY(st.step())) return std::optional<std::int64_t>{};
    auto id = TRY(st.get_i64("id"));
    LOG_INFO(fmt::format("Assigned by round-robin: {}", id));
    return std::optional<std::int64_t>{id};
}

Result<std::int64_t> AssignmentEngine::first_active_employee(Db& db) {
    auto st = TRY(db.prepare("SELECT id FROM employees WHERE is_active = 1 ORDER BY id LIMIT 1"));
    // With no active employee at all, the result falls back to id 1.
    std::int64_t id = 1;
    if (TRY(st.step())) id = TRY(st.get_i64("id"));
    LOG_WARN(fmt::format("Using default employee: {}", id));
    return id;
}

Result<std::int64_t> AssignmentEngine::assign_employee(Db& db, std::string_view from, std::string_view subject,
                                                       std::string_view body) const {
    // TRY ends the assignment on a query error; only an empty optional moves on to the next step.
    if (auto id = TRY(check_history(db, from))) return *id;
    if (auto id = TRY(check_keywords(db, subject, body))) return *id;
    if (auto id = TRY(pick_least_loaded(db))) return *id;
    return first_active_employee(db);
}

Result<std::int64_t> AssignmentEngine::assign_employee(std::string_view from, std::string_view subject,
                                                       std::string_view body) const {
    DbPool pool = db_;  // a copy shares the pool
    // The call blocks until the job is done, so capturing from, subject and body by reference is
    // enough.
    return pool.call([&](Db& db) { return assign_employee(db, from, subject, body); });
}

}  // namespace corvane
