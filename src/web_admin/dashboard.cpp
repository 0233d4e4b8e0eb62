// The dashboard: mail and employee counts, the listeners and the IMAP state.
#include <array>

#include <fmt/format.h>

#include "core/db_async.hpp"
#include "embedded/web_admin_templates_dashboard_html.hpp"
#include "web_admin/handlers.hpp"
#include "web_admin/render.hpp"

namespace corvane::web {
namespace {

using Counts = std::array<std::int64_t, 4>;

// Each count stands alone: a query that fails shows 0 for itself only.
Result<Counts> read_counts(Db& db) {
    // The order fixes the indices of Counts: 0 is all inbox rows, 1 all outbox rows, 2 unread
    // inbox rows and 3 active employees, which show_dashboard reads by position.
    static constexpr std::string_view kQueries[] = {
        "SELECT COUNT(*) FROM inbox",
        "SELECT COUNT(*) FROM outbox",
        "SELECT COUNT(*) FROM inbox WHERE is_read = 0",
        "SELECT COUNT(*) FROM employees WHERE is_active = 1",
    };
    Counts out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto v = db.query_i64(kQueries[i]);
        // A query that fails, or that yields no value, leaves 0 in its own slot while the loop
        // goes on with the rest.
        out[i] = v && *v ? **v : 0;
    }
    return out;
}

}  // namespace

Reply show_dashboard(Request& req) {
    const AppState& app = req.app();
    Counts counts{};
    if (app.db) {
        // If the whole job fails, every count stays 0 and the page still renders.
        auto r = co_await db_call(app.db, read_counts);
        if (r) counts = *r;
    }
    // With no flag set up, the page shows IMAP as not connected.
    bool imap_connected = app.imap_connected && app.imap_connected->load();
    const Config& cfg = app.config;

    Data data;
    // Total mail counts both tables: 10 inbox rows and 4 outbox rows show 14.
    data.set("total_mails", num(counts[0] + counts[1]));
    data.set("unread_mails", num(counts[2]));
    data.set("active_employees", num(counts[3]));
    data.set("admin_addr", fmt::format("{}:{}", cfg.admin.bind_address, cfg.admin.port));
    data.set("pop3_port", num(cfg.pop3.port));
    data.set("relay_port", num(cfg.smtp.relay_port));
    data.set("imap_addr", fmt::format("{}:{}", cfg.imap.host, cfg.imap.port));
    data.set("imap_connected", Data(imap_connected));
    data.set("version", cfg.app.version);
    co_return render_page(app, {.title = "Corvane Dashboard"}, embedded::web_admin_templates_dashboard_html, data);
}

}  // namespace corvane::web
