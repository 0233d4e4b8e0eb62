// The route table of the admin console.
#include "web_admin/handlers.hpp"
#include "web_admin/router.hpp"

namespace corvane::web {

Reply redirect_root(Request&) { co_return redirect("/login"); }

Reply health_check(Request&) { co_return text(200, "OK"); }

RouteTable build_route_table() {
    RouteTable t;

    // Public: no login needed. The static files under /static are served
    // by the dispatch itself (RouteTable::static_prefix).
    t.public_routes.get("/", handler(redirect_root))
        .get("/health", handler(health_check))
        .get("/login", handler(show_login_page))
        .post("/login", handler(handle_login))
        .get("/logout", handler(handle_logout));

    // Protected: every route, its wrong-method answers and the not-found
    // fallback sit behind require_login.
    t.protected_routes.post("/edit-rule", handler(update_rule))
        .post("/edit-employee", handler(update_employee))
        .get("/inbox/:mail_id", handler(view_inbox_mail))
        .get("/outbox/:mail_id", handler(view_outbox_mail))
        .get("/dashboard", handler(show_dashboard))
        .get("/inbox", handler(list_inbox))
        .get("/outbox", handler(list_outbox))
        .get("/employees", handler(show_employees))
        .post("/employees", handler(create_employee))
        .get("/rules", handler(show_rules))
        .post("/rules", handler(create_rule))
        .get("/settings", handler(show_settings))
        .post("/settings", handler(save_settings))
        .post("/test-smtp", handler(test_smtp_connection))
        .post("/test-imap", handler(test_imap_connection))
        .get("/api/employees", handler(list_active_employees))
        .get("/api/ip-addresses", handler(list_local_addresses))
        .post("/api/reassign-mail/:mail_id", handler(reassign_mail));

    return t;
}

}  // namespace corvane::web
